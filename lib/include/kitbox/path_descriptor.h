// Changing a file reached through an O_PATH descriptor, which fchmod, futimens and the
// attribute calls do not take: such a descriptor names exactly the file that was opened, so no
// name swapped for a symbolic link meanwhile can be followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether fd was opened with O_PATH.
bool is_path_descriptor(int fd);

// The /proc entry of fd, a name that leads to the file fd was opened on and to no other.
struct descriptor_name {
  explicit descriptor_name(int fd);
  char text[32];
};

// chmod and utimensat of the file behind an O_PATH (or ordinary) descriptor: 0, or -1 with errno.
int change_mode_of(int fd, mode_t mode);
int change_times_of(int fd, const struct timespec times[2]);
