// Preloaded into xlator-static by the editor's tests to kill it at one exact moment, as kill -9 or
// a power cut would: KITBOX_KILL_AT="CALL N" ends the process with SIGKILL in its Nth call of CALL.
// A pwrite writes the first half of its bytes first (an interrupted rewrite); fsync, linkat and
// rename are not carried out.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether this is the call of name to die in.
bool dies_now(const char *name) {
  static int calls = 0;
  const char *at = std::getenv("KITBOX_KILL_AT");
  size_t length = std::strlen(name);
  if (at == nullptr || std::strncmp(at, name, length) != 0 || at[length] != ' ') return false;
  return ++calls == std::atoi(at + length + 1);
}

[[noreturn]] void die() {
  kill(getpid(), SIGKILL);
  _exit(137);
}

template <typename Function>
Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  if (!dies_now("pwrite")) return real(fd, buffer, count, offset);
  real(fd, buffer, count / 2, offset);
  die();
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (dies_now("fsync")) die();
  return real(fd);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  static auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
  if (dies_now("linkat")) die();
  return real(from_dir, from, to_dir, to, flags);
}

int rename(const char *from, const char *to) {
  static auto real = next<int (*)(const char *, const char *)>("rename");
  if (dies_now("rename")) die();
  return real(from, to);
}
}
