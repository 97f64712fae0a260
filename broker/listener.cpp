// Listener creation and accepting with our own flags: Asio would create and accept descriptors that
// are inherited by the child. Accept errors that only mean "not now" (descriptor or memory shortage,
// an aborted connection, a signal) pause accepting briefly instead of ending the broker.
#include "listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

bool transient(int error_number) {
  switch (error_number) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The bound, listening descriptor, or the system error that prevented it.
Result<int, std::error_code> bound_socket(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::error_code(ENAMETOOLONG, std::system_category());
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::error_code(errno, std::system_category());
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, listen_backlog) != 0) {
    std::error_code error(errno, std::system_category());
    ::close(fd);
    return error;
  }
  return fd;
}

}  // namespace

Result<Listener, BrokerError> open_listener(asio::io_context &io, const std::string &path) {
  auto fd = bound_socket(path);
  if (!fd) return listener_error(fd.error().value());
  Listener listener(io);
  asio::error_code error;
  listener.assign(asio::local::stream_protocol(), fd.value(), error);
  if (error) {
    ::close(fd.value());
    return listener_error(error.value());
  }
  return listener;
}

asio::awaitable<BrokerError> accept_loop(Listener &listener, ClientShares shares) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error_number = errno;
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
        asio::error_code error;
        co_await listener.async_wait(Listener::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return accept_error(error.value());
      } else if (transient(error_number)) {
        asio::steady_timer pause(executor, transient_pause);
        co_await pause.async_wait(asio::use_awaitable);
      } else {
        co_return accept_error(error_number);
      }
      continue;
    }
    Socket socket(executor);
    asio::error_code error;
    socket.assign(asio::local::stream_protocol(), fd, error);
    if (error) {
      ::close(fd);
      co_return accept_error(error.value());
    }
    asio::co_spawn(executor, serve_client(std::move(socket), shares), asio::detached);
  }
}

}  // namespace lobby
