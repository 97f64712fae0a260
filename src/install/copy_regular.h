// Creating and filling the destination of a regular source: whole-file clone first, then the
// kernel's copy, then read and write through a page-aligned buffer, keeping the source's holes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "copy_options.h"

// Which file a name held when it was examined, so that a later step can tell whether another
// file took that name meanwhile. Type and owner count as well: a freed inode number is soon
// given to the next new file, a symbolic link put in its place for one.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  uid_t owner = 0;
  bool known = false;
  static file_identity of(const struct stat &status) {
    return {status.st_dev, status.st_ino, status.st_mode & S_IFMT, status.st_uid, true};
  }
  bool matches(const struct stat &status) const {
    return known && status.st_dev == dev && status.st_ino == ino && (status.st_mode & S_IFMT) == type &&
           status.st_uid == owner;
  }
  // Whether status can only be of a file of this type that this process made itself: one link
  // and this process's owner, which nobody else could have put in its place.
  static bool made_here(const struct stat &status, mode_t type) {
    return (status.st_mode & S_IFMT) == type && status.st_nlink == 1 && status.st_uid == geteuid();
  }
};

// Copies src_name to dst_relname (relative to dst_dirfd; dst_name is the name shown in messages),
// creating it with dst_perms & ~omitted_perms when *new_dst, else truncating it (an existing
// destination that cannot be opened is removed, and *new_dst becomes true). *src_status must
// describe src_name and is refreshed from the opened source. *written, when given, learns the
// destination file once it was opened, also when filling it fails afterwards. Reports its own
// failures.
bool copy_regular(const char *src_name, const char *dst_name, int dst_dirfd, const char *dst_relname,
                  const copy_options *options, mode_t dst_perms, mode_t omitted_perms, bool *new_dst,
                  struct stat *src_status, file_identity *written = nullptr);

// Fills dst_fd, a new and empty regular file with status dst_status, from the open source src_fd
// with status src_status, up to the size the source had (names are for messages), then prints
// the --debug line. False after a reported failure.
bool fill_regular(int src_fd, const struct stat &src_status, int dst_fd, const struct stat &dst_status,
                  const char *src_name, const char *dst_name, const copy_options *options);

// Buffer size for I/O on a file with this status: a multiple of its block size, at least 256 KiB,
// a power of two for regular files, at most 2146435072 bytes.
std::size_t io_block_size(const struct stat &status);

// Writes all of data unless an error occurs; returns the bytes written (short on error, errno set).
std::size_t write_fully(int fd, const void *data, std::size_t count);
