#include "kitbox/path_descriptor.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// The system call that changes a mode through an O_PATH descriptor (Linux 6.6), numbered alike
// on every architecture; older system headers lack the name.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

// Whether a failure of the descriptor's own call means that the kernel lacks it, so that the
// /proc entry is worth trying.
bool kernel_lacks_call(int errnum) { return errnum == ENOSYS || errnum == EINVAL; }

}  // namespace

bool is_path_descriptor(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

descriptor_name::descriptor_name(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }

int change_mode_of(int fd, mode_t mode) {
  if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (!kernel_lacks_call(errno)) return -1;
  return chmod(descriptor_name(fd).text, mode);
}

int change_times_of(int fd, const struct timespec times[2]) {
  // Linux 5.8 takes an empty name with AT_EMPTY_PATH.
  if (utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return 0;
  if (!kernel_lacks_call(errno)) return -1;
  return utimensat(AT_FDCWD, descriptor_name(fd).text, times, 0);
}
