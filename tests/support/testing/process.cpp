// Child processes for tests: fork, adjust the child's identity and environment, exec, and collect
// its output through pipes without letting a full pipe stall either side.
#include "testing/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace kitbox::testing {
namespace {

// For the forked child only. It leaves through _exit, so the exit handlers and stdio buffers
// copied from the parent are not run or flushed a second time.
[[noreturn]] void child_fail(const char *what) {
  dprintf(2, "test harness: %s: %s\n", what, strerror(errno));
  _exit(127);
}

// Entries apply in order, so a later one for the same name wins. The split is at the first '=':
// "A=b=c" sets A to "b=c", and "A=" sets it to an empty text instead of removing it.
void apply_env(const run_options &options) {
  if (options.clear_env) clearenv();
  for (const std::string &entry : options.env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos)
      unsetenv(entry.c_str());
    else
      setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
}

// Folds both ways of ending into one number: exit status 3 stays 3, and death by signal 9 becomes
// 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The monotonic clock does not jump when the system time is set, so a deadline built on it holds.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// CI may start us without standard input; keep descriptors 0-2 taken so that the pipes created
// below never land on them.
void reserve_standard_descriptors() {
  int fd;
  // open returns the lowest free descriptor, so the loop fills the gaps up to 2 and ends with one
  // above, which is closed again.
  while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
  }
  if (fd > 2) close(fd);
}

}  // namespace

bool drop_to_nobody() {
  // The user id goes last: once it is given up, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(nobody_gid) == 0 && setuid(nobody_uid) == 0;
}

run_result run_program(const std::vector<std::string> &argv, const run_options &options) {
  reserve_standard_descriptors();
  int in[2], out[2], err[2];
  // Close-on-exec keeps the program from inheriting the pipe ends themselves. Holding the write
  // end of its own input, it would never see the end of that input. The copies dup2 makes on 0 to
  // 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    // An ignored signal stays ignored across exec, so the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    if (options.close_stdout) {
      close(1);
    } else if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) child_fail(options.stdout_path.c_str());
      dup2(fd, 1);
      close(fd);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    umask(options.umask);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) child_fail("chdir");
    // Comes after the output file is opened and the directory entered, so both of those happen
    // with the caller's rights.
    if (options.as_nobody && !drop_to_nobody()) child_fail("drop to nobody");
    apply_env(options);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed, since on success it does not return.
    child_fail(args[0]);
  }
  setpgid(pid, pid);  // also here, so that the group exists before either side goes on
  // The parent must give up the child's ends: while it held a write end of the outputs, reading
  // them would never reach the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  run_result result;
  size_t written = 0;
  // With nothing to send, the program sees the end of its input at once.
  if (options.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // A blocking write to a full pipe could wait for a program that is itself waiting for its output
  // to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  long long deadline = now_ms() + options.timeout_seconds * 1000LL;
  int open_outputs = 2;
  bool killed = false;
  while (open_outputs > 0) {
    // poll skips entries with a negative descriptor, so setting an end to -1 takes it out of the
    // wait.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    long long left = deadline - now_ms();
    if (left <= 0 && !killed) {
      // The negative pid addresses the whole group, including children of the program that may
      // still hold the output pipes open.
      kill(-pid, SIGKILL);
      killed = true;
    }
    // Once the deadline has passed, the wait goes on in steps of a second until both outputs reach
    // their end.
    int n = poll(fds, 3, left > 0 ? static_cast<int>(left) : 1000);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + strerror(errno));
    if (n <= 0) continue;
    std::string *sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so it leads to a read too; only a read of
      // 0 or a real error closes the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    // One write takes only what fits, and written marks where the next round goes on. Closing
    // after the last byte tells the program that its input is complete.
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in[1], options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 || written == options.input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);

  // Whatever the program left running in its group ends with it. Until the program is reaped its
  // pid, and so the group's id, cannot pass to another process.
  siginfo_t exited;
  while (waitid(P_PID, pid, &exited, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal, the timeout's included, keeps the status -1 and reports the
  // signal instead.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else {
    result.signal = WTERMSIG(status);
  }
  return result;
}

int in_child(const std::function<int()> &fn) {
  // Flushing first keeps buffered text from being copied into the child, which could print it a
  // second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  // Only the low eight bits of the result reach the parent, so 256 would arrive as 0.
  if (pid == 0) _exit(fn());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_status(status);
}

int as_nobody(const std::function<int()> &fn) {
  return in_child([&] {
    // Without the change of identity fn does not run at all, and 126 is returned in its place.
    if (!drop_to_nobody()) {
      perror("drop to nobody");
      return 126;
    }
    return fn();
  });
}

std::string why_nobody_cannot_run(const std::string &path) {
  // The child's exit status carries errno back to the parent: a refusal comes back as EACCES and
  // is put into words by strerror below.
  const int error = as_nobody([&] { return access(path.c_str(), X_OK) == 0 ? 0 : errno; });
  if (error == 0) return {};
  return "uid 65534 cannot run " + path + " (" + strerror(error) +
         "): the build tree lies where that user cannot reach it";
}

std::string asan_options_with(const std::string &extra) {
  const char *inherited = std::getenv("ASAN_OPTIONS");
  // A colon separates the options: an inherited "a=1" with extra "b=0" gives
  // "ASAN_OPTIONS=a=1:b=0".
  return "ASAN_OPTIONS=" + (inherited != nullptr ? std::string(inherited) + ":" : std::string()) + extra;
}

}  // namespace kitbox::testing
