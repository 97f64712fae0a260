// Descriptors kept away from 0..2, so that a later message or child never writes into a file
// the program opened in place of a closed standard stream.
#include "kitbox/fd_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The duplicate keeps close-on-exec when it was asked for (plain F_DUPFD would drop it).
int move_above_std(int fd, int flags) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return moved;
}

}  // namespace

int open_nonstd(const char *path, int flags) { return move_above_std(open(path, flags, 0), flags); }

int openat_nonstd(int dirfd, const char *name, int flags, mode_t mode) {
  return move_above_std(openat(dirfd, name, flags, mode), flags);
}

int open_dir_at(int dirfd, const char *name) {
  return openat_nonstd(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

DIR *opendir_at(int dirfd, const char *name, int *fd_out) {
  int fd = open_dir_at(dirfd, name);
  if (fd < 0) return nullptr;
  DIR *stream = fdopendir(fd);
  if (!stream) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return nullptr;
  }
  *fd_out = fd;
  return stream;
}

int open_dir_operand(const char *path) {
  const char *p = path;
  while (*p == '.') {
    if (p[1] == '\0') return AT_FDCWD;
    if (p[1] != '/') break;
    p++;
    while (*p == '/') p++;
    if (*p == '\0') return AT_FDCWD;
  }
  return move_above_std(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC), O_CLOEXEC);
}
