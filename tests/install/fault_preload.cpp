// Preloaded into the install program by tests to stage what a hostile or failing environment
// does at one exact moment, chosen through the environment:
//   KITBOX_FAULT_SWAP=PATH and KITBOX_FAULT_SWAP_TO=TARGET: right after the program closes a
//     descriptor it wrote PATH through, or makes PATH as a special file, PATH is replaced by a
//     symbolic link to TARGET (once), as a writer in the same directory could do between the
//     creation and the mode change;
//   KITBOX_FAULT_UNREADABLE=PATH: reading PATH (read, copy_file_range) fails with EIO.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether fd is open on path (as the kernel names it, so path must be absolute).
bool refers_to(int fd, const char *path) {
  if (path == nullptr) return false;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return false;
  target[length] = '\0';
  return std::strcmp(target, path) == 0;
}

// Whether name, relative to dirfd, is path (absolute).
bool names(int dirfd, const char *name, const char *path) {
  if (path == nullptr) return false;
  if (name[0] == '/') return std::strcmp(name, path) == 0;
  char directory[4096];
  if (dirfd == AT_FDCWD) {
    if (getcwd(directory, sizeof directory) == nullptr) return false;
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t length = readlink(link, directory, sizeof directory - 1);
    if (length < 0) return false;
    directory[length] = '\0';
  }
  return std::string(directory) + "/" + name == path;
}

bool unreadable(int fd) { return refers_to(fd, std::getenv("KITBOX_FAULT_UNREADABLE")); }

// Replaces the swap path by the link the first time it is called for it.
void swap_once() {
  static bool swapped = false;
  if (swapped) return;
  swapped = true;
  int saved_errno = errno;
  const char *path = std::getenv("KITBOX_FAULT_SWAP");
  if (unlink(path) != 0 || symlink(std::getenv("KITBOX_FAULT_SWAP_TO"), path) != 0) abort();
  errno = saved_errno;
}

}  // namespace

extern "C" int close(int fd) {
  static auto real_close = next_definition<int (*)(int)>("close");
  int flags = fcntl(fd, F_GETFL);
  bool swap =
      flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && refers_to(fd, std::getenv("KITBOX_FAULT_SWAP"));
  int result = real_close(fd);
  if (swap) swap_once();
  return result;
}

extern "C" int mknodat(int dirfd, const char *name, mode_t mode, dev_t device) {
  static auto real_mknodat = next_definition<int (*)(int, const char *, mode_t, dev_t)>("mknodat");
  int result = real_mknodat(dirfd, name, mode, device);
  if (result == 0 && names(dirfd, name, std::getenv("KITBOX_FAULT_SWAP"))) swap_once();
  return result;
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
  static auto real_read = next_definition<ssize_t (*)(int, void *, size_t)>("read");
  if (unreadable(fd)) {
    errno = EIO;
    return -1;
  }
  return real_read(fd, buffer, count);
}

extern "C" ssize_t copy_file_range(int in_fd, off64_t *in_offset, int out_fd, off64_t *out_offset,
                                   size_t count, unsigned int flags) {
  static auto real_copy =
      next_definition<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
  if (unreadable(in_fd)) {
    errno = EIO;
    return -1;
  }
  return real_copy(in_fd, in_offset, out_fd, out_offset, count, flags);
}
