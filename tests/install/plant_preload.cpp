// Preloaded into the install program by tests to play a writer of the destination's directory
// who guesses the name the installer is about to create for its new file: the first time the
// program creates a name beginning with ".install-" (a file with O_CREAT, a directory, a link),
// something is put under that name just before, chosen through the environment:
//   KITBOX_PLANT=link:TARGET  a symbolic link to TARGET;
//   KITBOX_PLANT=file:TEXT    a regular file holding TEXT, mode 0644.
// The planted name is written to the file KITBOX_PLANT_LOG, so that a test knows it was there.
// KITBOX_PLANT_SWAP=NAME plays another user (uid and gid 65534) of the directory instead: the
// first time the program has made a directory beginning with ".install-", that user renames it
// to its name + ".moved" and puts the directory NAME of the same parent in its place.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool is_staging_name(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return std::strncmp(slash != nullptr ? slash + 1 : name, ".install-", 9) == 0;
}

// Plants what KITBOX_PLANT asks for at name (relative to dirfd), once.
void plant_once(int dirfd, const char *name) {
  static bool planted = false;
  const char *what = std::getenv("KITBOX_PLANT");
  if (planted || what == nullptr || !is_staging_name(name)) return;
  planted = true;
  int saved_errno = errno;
  static auto real_openat = next_definition<int (*)(int, const char *, int, ...)>("openat");
  std::string spec = what;
  std::string kind = spec.substr(0, spec.find(':'));
  std::string value = spec.substr(spec.find(':') + 1);
  bool made = false;
  if (kind == "link") {
    made = symlinkat(value.c_str(), dirfd, name) == 0;
  } else if (kind == "file") {
    int fd = real_openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    made = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) close(fd);
  }
  if (!made) abort();
  if (const char *log = std::getenv("KITBOX_PLANT_LOG")) {
    int fd = real_openat(AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string line = std::string(name) + "\n";
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) abort();
    close(fd);
  }
  errno = saved_errno;
}

int planting_openat(int dirfd, const char *name, int flags, mode_t mode) {
  static auto real_openat = next_definition<int (*)(int, const char *, int, ...)>("openat");
  if ((flags & O_CREAT) != 0) plant_once(dirfd, name);
  return real_openat(dirfd, name, flags, mode);
}

}  // namespace

extern "C" int openat(int dirfd, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return planting_openat(dirfd, name, flags, mode);
}

extern "C" int openat64(int dirfd, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return planting_openat(dirfd, name, flags, mode);
}

// Swaps the directory just made at name for KITBOX_PLANT_SWAP, as uid 65534, once.
void swap_directory_once(int dirfd, const char *name) {
  static bool swapped = false;
  const char *victim = std::getenv("KITBOX_PLANT_SWAP");
  if (swapped || victim == nullptr || !is_staging_name(name)) return;
  swapped = true;
  int saved_errno = errno;
  pid_t child = fork();
  if (child == 0) {
    std::string moved = std::string(name) + ".moved";
    bool done = setgid(65534) == 0 && setuid(65534) == 0 && renameat(dirfd, name, dirfd, moved.c_str()) == 0 &&
                renameat(dirfd, victim, dirfd, name) == 0;
    _exit(done ? 0 : 1);
  }
  int status;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
  errno = saved_errno;
}

extern "C" int mkdirat(int dirfd, const char *name, mode_t mode) {
  static auto real_mkdirat = next_definition<int (*)(int, const char *, mode_t)>("mkdirat");
  plant_once(dirfd, name);
  int made = real_mkdirat(dirfd, name, mode);
  if (made == 0) swap_directory_once(dirfd, name);
  return made;
}

extern "C" int linkat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags) {
  static auto real_linkat = next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
  plant_once(new_dirfd, new_name);
  return real_linkat(old_dirfd, old_name, new_dirfd, new_name, flags);
}
