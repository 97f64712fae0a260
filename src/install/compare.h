// The decision of --compare: whether installing a source would change anything at the
// destination, judged by type, size, final mode, owner, group and content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What the installer finally gives every installed file.
struct final_attributes {
  mode_t mode;
  std::uint32_t owner;  // unchanged_id: the caller's real user id is expected
  std::uint32_t group;  // unchanged_id: the caller's real group id is expected
};

// True when the copy must be made: any difference, any doubt, or a mode with bits beyond the
// permissions. The destination, relname relative to dirfd, is examined without following a
// symbolic link. Nothing is reported.
bool copy_needed(const final_attributes &wanted, const char *from_name, int dirfd,
                 const char *relname);

// Whether both descriptors deliver the same bytes up to their ends; a failed read on either side
// makes them differ.
bool same_content(int fd_a, int fd_b);

inline constexpr std::size_t compare_block_size = 4096;

// Reads into buffer until it holds compare_block_size bytes, the end of the file is reached or a
// read fails (errno then set; 0 at the end of the file). Returns the bytes read.
std::size_t read_fully(int fd, char *buffer);
