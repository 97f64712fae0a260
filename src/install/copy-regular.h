// Creating and filling the destination of a regular source: whole-file clone first, then the
// kernel's copy, then read and write through a page-aligned buffer, keeping the source's holes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "copy-options.h"

// Copies src_name to dst_relname (relative to dst_dirfd; dst_name is the name shown in messages),
// creating it with dst_perms & ~omitted_perms when *new_dst, else truncating it (an existing
// destination that cannot be opened is removed, and *new_dst becomes true). *src_status must
// describe src_name and is refreshed from the opened source. Reports its own failures.
bool copy_regular(const char *src_name, const char *dst_name, int dst_dirfd,
                  const char *dst_relname, const copy_options *options, mode_t dst_perms,
                  mode_t omitted_perms, bool *new_dst, struct stat *src_status);

// Buffer size for I/O on a file with this status: a multiple of its block size, at least 256 KiB,
// a power of two for regular files, at most 2146435072 bytes.
std::size_t io_block_size(const struct stat &status);

// Writes all of data unless an error occurs; returns the bytes written (short on error, errno set).
std::size_t write_fully(int fd, const void *data, std::size_t count);
