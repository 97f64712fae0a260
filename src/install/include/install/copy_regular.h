// Filling a new regular file from a regular source: whole-file clone first, then the kernel's
// copy, then read and write through a page-aligned buffer, keeping the source's holes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "install/copy_options.h"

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
