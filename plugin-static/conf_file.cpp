// Opening the files of a configuration as regular files only, and writing them.
#include "conf_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Checks the file type by path before opening and again on the descriptor, writes ranges of a text
// at their own offsets, and flushes directory entries to disk. Failed system calls leave their
// reason in errno.
conf_open_status conf_open_regular(const char *path, int flags, int *fd, mode_t *type) {
  *fd = -1;
  struct stat info {};
  if (stat(path, &info) < 0) {
    if (errno == ENOENT) return conf_open_status::missing;
    info.st_mode = S_IFREG;  // the open tells why
  }
  if (!S_ISREG(info.st_mode)) {
    *type = info.st_mode & S_IFMT;
    return conf_open_status::not_regular;
  }
  // The path may change after stat; O_NONBLOCK keeps a FIFO put there from blocking the open.
  int opened = open(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return errno == ENOENT ? conf_open_status::missing : conf_open_status::failed;
  if (fstat(opened, &info) < 0) {
    int error = errno;
    close(opened);
    errno = error;
    return conf_open_status::failed;
  }
  if (!S_ISREG(info.st_mode)) {
    close(opened);
    *type = info.st_mode & S_IFMT;
    return conf_open_status::not_regular;
  }
  *fd = opened;
  return conf_open_status::opened;
}

bool conf_write_range(int fd, const char *text, size_t from, size_t to) {
  while (from < to) {
    // One index serves text and file: if 3 of 10 bytes go out, the next call writes 7 at offset 3.
    ssize_t n = pwrite(fd, text + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    from += static_cast<size_t>(n);
  }
  return true;
}

bool conf_sync_directory(const char *directory) {
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  // close may overwrite the errno of a failed fsync.
  int error = errno;
  close(fd);
  errno = error;
  return synced;
}
