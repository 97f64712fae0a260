// Preloaded into the install program by tests to stage what a hostile or failing environment
// does at one exact moment, chosen through the environment:
//   KITBOX_FAULT_SWAP=PATH and KITBOX_FAULT_SWAP_TO=TARGET: right after the program closes a
//     descriptor it wrote PATH through, or makes PATH as a special file, PATH is replaced by a
//     symbolic link to TARGET (once), as a writer in the same directory could do between the
//     creation and the mode change. A PATH ending in '*' stands for every name that begins with
//     the rest; what is replaced then is the entry of PATH's directory that leads to the file
//     (the file itself, or the directory it was made in), moved aside to its name + ".moved";
//   KITBOX_FAULT_SWAP_SOURCE=PATH: just before the program first opens PATH (absolute) to read
//     it, PATH + ".swap" is renamed over PATH, as the owner of a source (or a writer of a
//     destination's directory) could replace it between its examination and its open;
//   KITBOX_FAULT_SLOW_COPY=MILLISECONDS: every copy_file_range and write of more than a line
//     waits that long first, so that a test can watch the names during a copy;
//   KITBOX_FAULT_UNREADABLE=PATH: reading PATH (read, copy_file_range) fails with EIO;
//   KITBOX_FAULT_NO_DESCRIPTOR_LINK=1: linkat of a descriptor itself (AT_EMPTY_PATH) fails with
//     ENOENT, as for a process the kernel does not let do that;
//   KITBOX_FAULT_NO_LINKS=1: every linkat fails with EPERM and every file without a name
//     (O_TMPFILE) is refused with EOPNOTSUPP, as on a file system without hard links;
//     KITBOX_FAULT_NO_EXCHANGE=1: every exchanging renameat2 fails with EINVAL, as on one
//     that cannot exchange two names.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether path matches pattern: equal, or beginning with what precedes a final '*'.
bool matches(const std::string &path, const char *pattern) {
  if (pattern == nullptr) return false;
  std::size_t length = std::strlen(pattern);
  if (length > 0 && pattern[length - 1] == '*') return path.compare(0, length - 1, pattern, length - 1) == 0;
  return path == pattern;
}

// The absolute path fd is open on, as the kernel names it; empty when unknown.
std::string path_of(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return "";
  return std::string(target, length);
}

// Whether fd is open on a path that pattern (absolute) matches.
bool refers_to(int fd, const char *pattern) { return pattern != nullptr && matches(path_of(fd), pattern); }

// name relative to dirfd as an absolute path.
std::string absolute(int dirfd, const char *name) {
  if (name[0] == '/') return name;
  char directory[4096];
  if (dirfd == AT_FDCWD)
    return getcwd(directory, sizeof directory) ? std::string(directory) + "/" + name : "";
  return path_of(dirfd) + "/" + name;
}

bool unreadable(int fd) { return refers_to(fd, std::getenv("KITBOX_FAULT_UNREADABLE")); }

// Replaces the swap path (for a pattern, the entry that leads to path) by the link, the first
// time it is called.
void swap_once(const std::string &path) {
  static bool swapped = false;
  if (swapped) return;
  swapped = true;
  int saved_errno = errno;
  const char *pattern = std::getenv("KITBOX_FAULT_SWAP");
  std::string entry = path;
  std::size_t length = std::strlen(pattern);
  bool is_pattern = length > 0 && pattern[length - 1] == '*';
  if (is_pattern) entry = path.substr(0, path.find('/', length - 1));
  const char *target = std::getenv("KITBOX_FAULT_SWAP_TO");
  bool moved =
      is_pattern ? rename(entry.c_str(), (entry + ".moved").c_str()) == 0 : unlink(entry.c_str()) == 0;
  if (!moved || symlink(target, entry.c_str()) != 0) abort();
  errno = saved_errno;
}

// Renames the swap source's replacement over it before the first open that reads it.
void swap_source_before_open(int dirfd, const char *name, int flags) {
  static bool swapped = false;
  const char *source = std::getenv("KITBOX_FAULT_SWAP_SOURCE");
  if (swapped || source == nullptr || (flags & (O_CREAT | O_PATH)) != 0 || absolute(dirfd, name) != source) return;
  swapped = true;
  int saved_errno = errno;
  if (rename((std::string(source) + ".swap").c_str(), source) != 0) abort();
  errno = saved_errno;
}

// Waits as KITBOX_FAULT_SLOW_COPY asks before a copy of count bytes.
void slow_down(std::size_t count) {
  const char *wait = std::getenv("KITBOX_FAULT_SLOW_COPY");
  if (wait != nullptr && count > 256) usleep(std::atoi(wait) * 1000);
}

}  // namespace

extern "C" int close(int fd) {
  static auto real_close = next_definition<int (*)(int)>("close");
  int flags = fcntl(fd, F_GETFL);
  std::string path = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? path_of(fd) : "";
  bool swap = !path.empty() && matches(path, std::getenv("KITBOX_FAULT_SWAP"));
  int result = real_close(fd);
  if (swap) swap_once(path);
  return result;
}

extern "C" int mknodat(int dirfd, const char *name, mode_t mode, dev_t device) {
  static auto real_mknodat = next_definition<int (*)(int, const char *, mode_t, dev_t)>("mknodat");
  int result = real_mknodat(dirfd, name, mode, device);
  if (result == 0) {
    std::string path = absolute(dirfd, name);
    if (matches(path, std::getenv("KITBOX_FAULT_SWAP"))) swap_once(path);
  }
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

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
  static auto real_write = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
  slow_down(count);
  return real_write(fd, buffer, count);
}

extern "C" ssize_t copy_file_range(int in_fd, off64_t *in_offset, int out_fd, off64_t *out_offset,
                                   size_t count, unsigned int flags) {
  static auto real_copy =
      next_definition<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
  if (unreadable(in_fd)) {
    errno = EIO;
    return -1;
  }
  slow_down(count);
  return real_copy(in_fd, in_offset, out_fd, out_offset, count, flags);
}

extern "C" int linkat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags) {
  static auto real_linkat = next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
  if ((flags & AT_EMPTY_PATH) != 0 && std::getenv("KITBOX_FAULT_NO_DESCRIPTOR_LINK") != nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (std::getenv("KITBOX_FAULT_NO_LINKS") != nullptr) {
    errno = EPERM;
    return -1;
  }
  return real_linkat(old_dirfd, old_name, new_dirfd, new_name, flags);
}

// The open of a file without a name, refused where links are.
int refused_unnamed(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("KITBOX_FAULT_NO_LINKS") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

extern "C" int openat(int dirfd, const char *name, int flags, ...) {
  static auto real_openat = next_definition<int (*)(int, const char *, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (refused_unnamed(flags) != 0) return -1;
  swap_source_before_open(dirfd, name, flags);
  return real_openat(dirfd, name, flags, mode);
}

extern "C" int open(const char *name, int flags, ...) {
  static auto real_open = next_definition<int (*)(const char *, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (refused_unnamed(flags) != 0) return -1;
  swap_source_before_open(AT_FDCWD, name, flags);
  return real_open(name, flags, mode);
}

extern "C" int open64(const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open(name, flags, mode);
}

extern "C" int openat64(int dirfd, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return openat(dirfd, name, flags, mode);
}

extern "C" int renameat2(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                         unsigned int flags) {
  static auto real_renameat2 =
      next_definition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
  if ((flags & RENAME_EXCHANGE) != 0 && std::getenv("KITBOX_FAULT_NO_EXCHANGE") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  return real_renameat2(old_dirfd, old_name, new_dirfd, new_name, flags);
}
