// Opening files and directories so that new descriptors never take the places of standard
// input, output or error, and opening directory operands.
#pragma once

#include <dirent.h>
#include <sys/types.h>

// Descriptor not in 0..2, or -1 with errno.
int open_nonstd(const char *path, int flags);
int openat_nonstd(int dirfd, const char *name, int flags, mode_t mode = 0);
// O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC.
int open_dir_at(int dirfd, const char *name);
// A stream over open_dir_at; *fd_out receives its descriptor. Null with errno on failure.
DIR *opendir_at(int dirfd, const char *name, int *fd_out);

// AT_FDCWD for names made only of "." components and slashes, else an O_PATH | O_DIRECTORY
// descriptor above standard error, or -1 with errno.
int open_dir_operand(const char *path);
