// Which file a name held when it was examined, so that a later step can tell whether another
// file took that name meanwhile. Type and owner count as well: a freed inode number is soon
// given to the next new file, a symbolic link put in its place for one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
