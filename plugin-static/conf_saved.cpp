// Undoing an interrupted in-place edit from the copy of the old text kept beside the file.
#include "conf_saved.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include "conf_file.h"
#include "log.h"

namespace {

// The whole text of the open copy (malloc'd), or null with errno set.
char *read_copy(int fd, size_t *length) {
  struct stat info {};
  if (fstat(fd, &info) < 0) return nullptr;
  size_t size = static_cast<size_t>(info.st_size);
  char *text = static_cast<char *>(malloc(size + 1));
  if (text == nullptr) return nullptr;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, text + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // shorter than it was a moment ago: not the copy it should be
      free(text);
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  *length = size;
  return text;
}

void sync_directory_of(const char *name) {
  char *copy = strdup(name);
  if (copy != nullptr) conf_sync_directory(dirname(copy));
  free(copy);
}

}  // namespace

char *conf_saved_copy_name(const char *real_path, const struct stat &file) {
  char *directory_copy = strdup(real_path);
  char *base_copy = strdup(real_path);
  char *name = nullptr;
  if (directory_copy == nullptr || base_copy == nullptr ||
      asprintf(&name, "%s/.%s.before-edit-%ju", dirname(directory_copy), basename(base_copy),
               static_cast<uintmax_t>(file.st_ino)) < 0)
    name = nullptr;
  free(directory_copy);
  free(base_copy);
  return name;
}

char *conf_find_saved_copy(const char *path, int fd, char **real_path) {
  struct stat file {
  }, copy{};
  // The editor names the copy after the file's real path; only a link as the last component leads
  // to another directory than the one the path names.
  char *real = lstat(path, &copy) == 0 && !S_ISLNK(copy.st_mode) ? strdup(path) : realpath(path, nullptr);
  char *name = real != nullptr && fstat(fd, &file) == 0 ? conf_saved_copy_name(real, file) : nullptr;
  if (name == nullptr || lstat(name, &copy) < 0) {
    free(real);
    free(name);
    return nullptr;
  }
  *real_path = real;
  return name;
}

int conf_open_saved_copy(const char *copy_name, const struct stat &file, const char *who) {
  int fd = open(copy_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat copy {};
  if (fd < 0 || fstat(fd, &copy) < 0) {
    if (fd >= 0) close(fd);
    if (errno != ENOENT) log_warning("%s: cannot open \"%s\": %s", who, copy_name, strerror(errno));
    return -1;
  }
  if (!S_ISREG(copy.st_mode) || (copy.st_uid != file.st_uid && copy.st_uid != geteuid())) {
    log_warning("%s: \"%s\" is not a copy this file's owner made, ignored", who, copy_name);
    close(fd);
    return -1;
  }
  return fd;
}

bool conf_restore_saved_copy(int fd, const char *real_path, const char *who) {
  struct stat file {};
  if (fstat(fd, &file) < 0) return true;  // nothing known to restore; the edit's own reads will fail
  char *name = conf_saved_copy_name(real_path, file);
  if (name == nullptr) return true;
  int copy_fd = conf_open_saved_copy(name, file, who);
  if (copy_fd < 0) {
    free(name);
    return true;
  }
  size_t length = 0;
  char *text = read_copy(copy_fd, &length);
  close(copy_fd);
  bool restored = text != nullptr && conf_write_range(fd, text, 0, length) &&
                  ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0;
  if (!restored) {
    log_message(log_kind_error,
                "%s: \"%s\" holds an interrupted edit that could not be undone from \"%s\": %s", who,
                real_path, name, strerror(errno));
  } else {
    unlink(name);
    sync_directory_of(name);
    log_warning("%s: \"%s\" held an interrupted edit; its text from before the edit is restored from \"%s\"",
                who, real_path, name);
  }
  free(text);
  free(name);
  return restored;
}
