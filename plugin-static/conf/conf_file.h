// Opening, reading and writing the files of a configuration: only regular files, and never in a
// way that could block or act on a device.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "kitbox/unique_malloc.h"

enum class conf_open_status { opened, missing, not_regular, failed };

// Opens path with flags (O_NONBLOCK and O_CLOEXEC added) when it names a regular file. The name is
// looked up once, into a descriptor that opens nothing, whose file is opened only when it is
// regular, so that a FIFO or a device is never opened, even one put in the file's place meanwhile
// (where /proc is missing the name is opened again and the result checked). missing: no such file
// (errno ENOENT); failed: errno tells why; not_regular: *type holds the file's type bits.
conf_open_status conf_open_regular(const char *path, int flags, int *fd, mode_t *type);

enum class conf_read_status { read, too_long, no_size, no_memory, failed };

struct conf_whole_file {
  kitbox::unique_malloc<char> text;  // NUL-terminated; also kept after a failed read, for its message
  size_t length = 0;                 // the bytes read, or (too_long) the file's size
};

// Reads the whole file open on fd from its start, in as many reads as it takes: read; too_long,
// with nothing read, when it holds more than most bytes; no_size (its size could not be found),
// no_memory and failed (a file shorter than its size a moment ago: EIO) with errno set.
conf_read_status conf_read_whole(int fd, size_t most, conf_whole_file *file);

// Writes the bytes [from, to) of text at their own offsets in the file; false with errno set
// (ENOSPC for a write that made no progress).
bool conf_write_range(int fd, const char *text, size_t from, size_t to);

// Flushes the directory's entries, so that names made or removed in it last; false with errno set.
bool conf_sync_directory(const char *directory);
