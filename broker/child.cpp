// The child is spawned rather than forked so that exec failures come back as errors and no half-made
// child remains. Its exit is learnt through a process descriptor (or, on kernels without one, by
// polling), so the broker never blocks and never changes the SIGCHLD disposition.
#include "child.h"

#include "kitbox/unique_fd.h"
#include "lobby/result.h"
#include "lobby/system_error.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

extern char **environ;

namespace lobby {
namespace {

constexpr std::chrono::seconds poll_interval{1};

// Gives the pid, or the system error of the failed start.
Result<pid_t, std::error_code> spawn_shell(const std::string &command, const std::string &directory) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The broker ignores SIGPIPE for itself; the front-end should get the usual behaviour.
  sigset_t defaulted;
  sigemptyset(&defaulted);
  sigaddset(&defaulted, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaulted);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  int error_number = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  if (error_number == 0) {
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command.c_str()),
                    nullptr};
    error_number = posix_spawnp(&pid, "sh", &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error_number != 0) return std::error_code(error_number, std::system_category());
  return pid;
}

bool collected(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) != 0;
}

asio::awaitable<void> collect_exit(pid_t pid, int process_fd) {
  auto executor = co_await asio::this_coro::executor;
  if (process_fd >= 0) {
    // Registering it can fail (the event loop out of memory); then polling still collects the exit.
    asio::posix::stream_descriptor exited(executor);
    asio::error_code error;
    kitbox::unique_fd owned(process_fd);
    exited.assign(owned.get(), error);
    if (!error) owned.release();  // exited owns it now
    owned.reset();                // not held while the loop below polls
    while (!collected(pid) && !error) {
      co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    if (!error) co_return;
  }
  asio::steady_timer poll(executor);
  while (!collected(pid)) {
    poll.expires_after(poll_interval);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::optional<BrokerError> launch_child(asio::io_context &io, const std::string &command,
                                        const std::string &directory) {
  auto pid = spawn_shell(command, directory);
  if (!pid) return BrokerError::io(system_error_text(pid.error().value()));
  // Process descriptors are close-on-exec from the start.
  int process_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid.value(), 0));
  asio::co_spawn(io, collect_exit(pid.value(), process_fd), asio::detached);
  return std::nullopt;
}

}  // namespace lobby
