// Listener creation and accepting with our own flags: Asio would create and accept descriptors that
// are inherited by the child. Accept errors that only mean "not now" (descriptor or memory shortage,
// an aborted connection, a signal) pause accepting briefly instead of ending the broker; so does
// memory running out while a connection is set up, which closes that connection. A connection that
// ends gives a descriptor back and ends the pause at once; the pause itself is for what the broker
// cannot see (descriptors of other processes, the system's memory). A shortage is told
// on standard error once when it starts holding connections back and once when it is over.
#include "listener.h"

#include "kitbox/unique_fd.h"
#include "lobby/system_error.h"
#include "memory_reserve.h"
#include "trace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lobby {
namespace {

constexpr std::chrono::milliseconds transient_pause{100};

BrokerError listener_error(int error_number) {
  return BrokerError::message("unable to open listener: " + system_error_text(error_number));
}

BrokerError accept_error(int error_number) {
  return BrokerError::message("accept: " + system_error_text(error_number));
}

bool shortage(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool transient(int error_number) {
  return shortage(error_number) || error_number == ECONNABORTED || error_number == EINTR;
}

// Whether a connection is held back by a shortage; told once as it starts and once as it ends.
class Holdback {
 public:
  void begin(int error_number) {
    if (held_) return;
    held_ = true;
    tell(error_number);
  }
  void end() {
    if (!held_) return;
    held_ = false;
    tell(0);
  }

 private:
  // The start, with the shortage's error, or (0) the end.
  static void tell(int error_number) {
    try {
      report(error_number != 0
                 ? "error: accept: " + system_error_text(error_number) + "; new connections wait"
                 : "error: accept: new connections are accepted again");
    } catch (const std::bad_alloc &) {
      // The line is lost, not the broker.
    }
  }
  bool held_ = false;
};

// Linux reports a lack of descriptors before it looks for a connection: only one that waits is held
// back.
bool connection_waiting(Listener &listener) {
  pollfd readable{listener.native_handle(), POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

// The bound, listening descriptor, or the system error that prevented it.
Result<kitbox::unique_fd, std::error_code> bound_socket(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::error_code(ENAMETOOLONG, std::system_category());
  std::memcpy(address.sun_path, path.data(), path.size());
  kitbox::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::error_code(errno, std::system_category());
  // Connecting takes write permission on the socket file, which bind creates with the umask applied:
  // this one leaves only the owner's rights, from the start. The umask is the process's, but nothing
  // else runs meanwhile.
  mode_t umask_before = ::umask(S_IRWXG | S_IRWXO);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  ::umask(umask_before);
  if (bound != 0 || ::listen(fd.get(), listen_backlog) != 0) return std::error_code(errno, std::system_category());
  return fd;
}

// Accepts one connection and starts its task; gives 0, or the error of accepting or registering it.
// Memory running out throws; the connection is closed by then.
int start_client(Listener &listener, const ClientShares &shares) {
  if (!memory_reserve::available()) return ENOMEM;
  kitbox::unique_fd fd(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return errno;
  Socket socket(listener.get_executor());
  asio::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return error.value();
  fd.release();  // the socket owns it now
  asio::co_spawn(listener.get_executor(), serve_client(std::move(socket), shares), asio::detached);
  return 0;
}

}  // namespace

Result<Listener, BrokerError> open_listener(asio::io_context &io, const std::string &path) {
  auto fd = bound_socket(path);
  if (!fd) return listener_error(fd.error().value());
  Listener listener(io);
  asio::error_code error;
  listener.assign(asio::local::stream_protocol(), fd.value().get(), error);
  if (error) return listener_error(error.value());
  fd.value().release();  // the listener owns it now
  return listener;
}

asio::awaitable<BrokerError> accept_loop(Listener &listener, ClientShares shares) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  shares.connections->watch(&pause);
  struct Unwatch {
    Connections &connections;
    ~Unwatch() { connections.watch(nullptr); }
  } unwatch{*shares.connections};
  Holdback holdback;
  for (;;) {
    int error_number = ENOMEM;
    try {
      error_number = start_client(listener, shares);
    } catch (const std::bad_alloc &) {
      // The connection went with the objects that were to hold it.
    }
    if (error_number == 0) {
      holdback.end();
      continue;
    }
    if (!transient(error_number) && error_number != EAGAIN && error_number != EWOULDBLOCK) {
      co_return accept_error(error_number);
    }
    asio::error_code error;
    if (!transient(error_number) || !connection_waiting(listener)) {
      co_await listener.async_wait(Listener::wait_read, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return accept_error(error.value());
      continue;
    }
    if (shortage(error_number)) holdback.begin(error_number);
    pause.expires_after(transient_pause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace lobby
