// The decision of --compare: whether installing a source would change anything at the
// destination, judged by type, size, final mode, owner, group and content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "install/destination.h"
#include "install/file_identity.h"

// What the installer finally gives every installed file.
struct final_attributes {
  mode_t mode;
  std::uint32_t owner;  // unchanged_id: the caller's real user id is expected
  std::uint32_t group;  // unchanged_id: the caller's real group id is expected
};

enum class compare_decision {
  copy,    // any difference, any doubt, or a mode with bits beyond the permissions
  keep,    // the destination is already what installing would make; *kept describes it
  failed,  // a file could not be read to the end: reported, the operand fails
};

// Whether the copy must be made. The destination to is examined without following a symbolic
// link. Only a read error is reported; a
// failed stat or open just means copying. For keep, *from_status is the source as examined
// before the comparison read it (so with its access time from before).
compare_decision copy_needed(const final_attributes &wanted, const char *from_name, const destination &to,
                             file_identity *kept, struct stat *from_status);

enum class content_comparison { same, different, error_in_a, error_in_b };

// Whether both descriptors deliver the same bytes up to their ends; a failed read (errno set)
// says on which side it happened.
content_comparison same_content(int fd_a, int fd_b);

inline constexpr std::size_t compare_block_size = 4096;

// Reads into buffer until it holds compare_block_size bytes, the end of the file is reached or a
// read fails (errno then set; 0 at the end of the file). Returns the bytes read.
std::size_t read_fully(int fd, char *buffer);
