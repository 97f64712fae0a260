// Preloaded into xlator-static by the editor's tests to replace the configuration file at the
// last moment before the tool opens it, as another user who may write its directory could: with
// KITBOX_SWAP_AT=PATH and KITBOX_SWAP_WITH=OTHER, OTHER is renamed over PATH just before the first
// open of PATH, or, where that open is O_PATH (a descriptor that opens nothing), just after it.
// Every open that is not O_PATH and gives a descriptor of anything but a regular file is reported
// on standard error ("swap_preload: opened a file that is not regular"), so that a test sees
// whether the tool opened what was put in the file's place (directories opened as such are not
// reported).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void swap_if_due(const char *path) {
  static bool swapped = false;
  const char *at = std::getenv("KITBOX_SWAP_AT");
  const char *with = std::getenv("KITBOX_SWAP_WITH");
  if (swapped || at == nullptr || with == nullptr || std::strcmp(path, at) != 0) return;
  swapped = true;
  if (rename(with, at) != 0) std::perror("swap_preload: rename");
}

int checked(int fd, int flags) {
  struct stat info {};
  if (fd >= 0 && (flags & (O_PATH | O_DIRECTORY)) == 0 && fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
    static const char report[] = "swap_preload: opened a file that is not regular\n";
    ssize_t ignored = write(2, report, sizeof report - 1);
    (void)ignored;
  }
  return fd;
}

template <typename Function>
Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int swap_and_open(const char *name, const char *path, int flags, va_list arguments) {
  auto real = next<int (*)(const char *, int, ...)>(name);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  if ((flags & O_PATH) == 0) swap_if_due(path);
  int fd = checked(real(path, flags, mode), flags);
  swap_if_due(path);
  return fd;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int fd = swap_and_open("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int fd = swap_and_open("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}
}
