// The backup name under construction, shared by the numbered naming and the fitting of a name
// into the directory's limit while backup_rename looks for a free one.
#pragma once

#include <dirent.h>

#include <cstddef>

#include "kitbox/unique_dir.h"
#include "kitbox/unique_malloc.h"

// The backup buffer, its size and what the naming learnt about the destination's directory.
struct backup_buffer {
  kitbox::unique_malloc<char> text;
  std::size_t size;
  std::size_t file_length;  // bytes of the destination name that every backup name starts with
  std::size_t base_offset;  // where its last component begins
  std::size_t base_length;
  kitbox::unique_dir directory;  // its entries, once read
  int directory_fd = -1;
  std::size_t name_limit = 0;  // longest usable base name; 0 = not asked yet
};

enum class numbered_result { same_length, longer, fresh, out_of_memory };

// Puts into the buffer (after the file name) ".~N~" with N one above the highest numbered
// backup in the directory (opening the directory on first use), and tells how that name
// compares with the previous guess.
numbered_result next_numbered_backup(backup_buffer &buffer, int dirfd);

// Moves the buffer's ".~N~" ending on to N + 1, for a directory whose entries cannot be read:
// there the highest number in use is unknown, so the free one is found by trying. False when
// memory ran out.
bool try_next_version(backup_buffer &buffer);

// Cuts the backup name to the directory's limit when it is too long; false when it was cut (the
// cut name is not retried when taken).
bool fit_backup_name(backup_buffer &buffer, int dirfd);
