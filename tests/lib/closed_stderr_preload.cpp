// Preloaded by tests into a program started with standard error closed: at every call the program
// makes with a descriptor or a name, descriptor 2 must still be closed, since a file the program
// opened in its place would receive its diagnostics and be handed to its children as their
// standard error. Each file found there is named, once, in the file KITBOX_STDERR_LOG. A program
// started with descriptor 2 open (the shell that starts it, say) is not watched.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool watched = false;

__attribute__((constructor)) void start_watching() { watched = fcntl(STDERR_FILENO, F_GETFD) == -1; }

template <typename Function>
Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Names what descriptor 2 is open on, where it is, in the log.
void check(const char *call) {
  if (!watched || fcntl(STDERR_FILENO, F_GETFD) == -1) return;
  int saved_errno = errno;
  char target[4096];
  ssize_t length = readlink("/proc/self/fd/2", target, sizeof target - 1);
  target[length > 0 ? length : 0] = '\0';
  static char last[4096];
  if (std::strcmp(last, target) != 0) {
    std::strcpy(last, target);
    static auto real_open = next_definition<int (*)(const char *, int, ...)>("open");
    static auto real_write = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    static auto real_close = next_definition<int (*)(int)>("close");
    const char *log = std::getenv("KITBOX_STDERR_LOG");
    int fd = log != nullptr ? real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) : -1;
    if (fd < 0) abort();
    char line[4200];
    int size = std::snprintf(line, sizeof line, "%s at %s\n", target, call);
    if (real_write(fd, line, size) != size) abort();
    real_close(fd);
  }
  errno = saved_errno;
}

}  // namespace

#define WATCHED(result, name, parameters, arguments)                             \
  extern "C" result name parameters {                                            \
    check(#name);                                                                \
    static auto real = next_definition<result(*) parameters>(#name);             \
    return real arguments;                                                       \
  }

WATCHED(ssize_t, read, (int fd, void *buffer, size_t count), (fd, buffer, count))
WATCHED(ssize_t, write, (int fd, const void *buffer, size_t count), (fd, buffer, count))
WATCHED(ssize_t, copy_file_range, (int in, off64_t *in_offset, int out, off64_t *out_offset, size_t count,
                                   unsigned int flags), (in, in_offset, out, out_offset, count, flags))
WATCHED(int, fstat, (int fd, struct stat *status), (fd, status))
WATCHED(off_t, lseek, (int fd, off_t offset, int whence), (fd, offset, whence))
WATCHED(int, fchmod, (int fd, mode_t mode), (fd, mode))
WATCHED(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
WATCHED(int, fchownat, (int dirfd, const char *name, uid_t owner, gid_t group, int flags),
        (dirfd, name, owner, group, flags))
WATCHED(int, linkat, (int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags),
        (old_dirfd, old_name, new_dirfd, new_name, flags))
WATCHED(int, renameat, (int old_dirfd, const char *old_name, int new_dirfd, const char *new_name),
        (old_dirfd, old_name, new_dirfd, new_name))
WATCHED(int, renameat2, (int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                         unsigned int flags), (old_dirfd, old_name, new_dirfd, new_name, flags))
WATCHED(int, mkdir, (const char *name, mode_t mode), (name, mode))
WATCHED(int, mkdirat, (int dirfd, const char *name, mode_t mode), (dirfd, name, mode))
WATCHED(int, chdir, (const char *name), (name))
WATCHED(int, fchdir, (int fd), (fd))
WATCHED(int, unlinkat, (int dirfd, const char *name, int flags), (dirfd, name, flags))
WATCHED(int, utimensat, (int dirfd, const char *name, const struct timespec times[2], int flags),
        (dirfd, name, times, flags))
WATCHED(int, futimens, (int fd, const struct timespec times[2]), (fd, times))
WATCHED(int, posix_spawnp, (pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                            const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]),
        (pid, file, actions, attributes, argv, envp))

// Closing descriptor 2 is how a descriptor that landed there is moved away; any other close is
// a moment to look.
extern "C" int close(int fd) {
  if (fd != STDERR_FILENO) check("close");
  static auto real_close = next_definition<int (*)(int)>("close");
  return real_close(fd);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  check("ioctl");
  static auto real_ioctl = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
  return real_ioctl(fd, request, argument);
}
