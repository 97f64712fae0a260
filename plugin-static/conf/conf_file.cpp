// Opening the files of a configuration as regular files only, reading and writing them.
#include "conf_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kitbox/unique_fd.h"

conf_open_status conf_open_regular(const char *path, int flags, int *fd, mode_t *type) {
  *fd = -1;
  // The name is looked up once, by a descriptor that opens nothing (O_PATH), and the file found is
  // opened through it: a FIFO or a device put in the file's place between a look at the name and
  // its open is never opened.
  kitbox::unique_fd found(open(path, O_PATH | O_CLOEXEC));
  if (!found) return errno == ENOENT ? conf_open_status::missing : conf_open_status::failed;
  struct stat info {};
  if (fstat(found.get(), &info) < 0) return conf_open_status::failed;
  if (!S_ISREG(info.st_mode)) {
    *type = info.st_mode & S_IFMT;
    return conf_open_status::not_regular;
  }
  char through[64];
  snprintf(through, sizeof through, "/proc/self/fd/%d", found.get());
  kitbox::unique_fd opened(open(through, flags | O_NONBLOCK | O_CLOEXEC));
  if (!opened && errno == ENOENT) {
    // no /proc: by the name again, checked below to be still a regular file
    opened.reset(open(path, flags | O_NONBLOCK | O_CLOEXEC));
  }
  if (!opened)  // ENOENT: removed meanwhile, where there is no /proc
    return errno == ENOENT ? conf_open_status::missing : conf_open_status::failed;
  found.reset();
  struct stat now {};
  if (fstat(opened.get(), &now) < 0) return conf_open_status::failed;
  if (!S_ISREG(now.st_mode)) {
    *type = now.st_mode & S_IFMT;
    return conf_open_status::not_regular;
  }
  *fd = opened.release();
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
  kitbox::unique_fd fd(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}
