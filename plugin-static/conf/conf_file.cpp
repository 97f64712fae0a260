// Opening the files of a configuration as regular files only, reading and writing them.
#include "conf_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

conf_open_status failed_closing(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return conf_open_status::failed;
}

}  // namespace

conf_open_status conf_open_regular(const char *path, int flags, int *fd, mode_t *type) {
  *fd = -1;
  // The name is looked up once, by a descriptor that opens nothing (O_PATH), and the file found is
  // opened through it: a FIFO or a device put in the file's place between a look at the name and
  // its open is never opened.
  int found = open(path, O_PATH | O_CLOEXEC);
  if (found < 0) return errno == ENOENT ? conf_open_status::missing : conf_open_status::failed;
  struct stat info {};
  if (fstat(found, &info) < 0) return failed_closing(found);
  if (!S_ISREG(info.st_mode)) {
    close(found);
    *type = info.st_mode & S_IFMT;
    return conf_open_status::not_regular;
  }
  char through[64];
  snprintf(through, sizeof through, "/proc/self/fd/%d", found);
  int opened = open(through, flags | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0 && errno == ENOENT) {
    // no /proc: by the name again, checked below to be still a regular file
    opened = open(path, flags | O_NONBLOCK | O_CLOEXEC);
  }
  if (opened < 0) {
    bool gone = errno == ENOENT;  // removed meanwhile, where there is no /proc
    failed_closing(found);
    return gone ? conf_open_status::missing : conf_open_status::failed;
  }
  close(found);
  struct stat now {};
  if (fstat(opened, &now) < 0) return failed_closing(opened);
  if (!S_ISREG(now.st_mode)) {
    close(opened);
    *type = now.st_mode & S_IFMT;
    return conf_open_status::not_regular;
  }
  *fd = opened;
  return conf_open_status::opened;
}

conf_read_status conf_read_whole(int fd, size_t most, conf_whole_file *file) {
  struct stat info {};
  if (fstat(fd, &info) < 0) return conf_read_status::no_size;
  size_t size = static_cast<size_t>(info.st_size);
  file->length = size;
  if (size > most) return conf_read_status::too_long;
  file->text.reset(static_cast<char *>(malloc(size + 1)));
  if (!file->text) return conf_read_status::no_memory;
  for (size_t done = 0; done < size;) {
    ssize_t n = pread(fd, file->text.get() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return conf_read_status::failed;
    }
    done += static_cast<size_t>(n);
  }
  file->text[size] = '\0';
  return conf_read_status::read;
}

bool conf_write_range(int fd, const char *text, size_t from, size_t to) {
  while (from < to) {
    ssize_t n = pwrite(fd, text + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
  int error = errno;
  close(fd);
  errno = error;
  return synced;
}
