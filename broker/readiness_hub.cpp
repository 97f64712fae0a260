// Why not let Asio watch each connection: its reactor keeps a record for every descriptor registered
// at the same time in a pool it never shrinks. After thousands of connections those records lie
// scattered between the freed per-connection blocks and pin every page of the heap, so the broker
// would stay at its peak memory for good. Here a connection's waiting state lives in its stream and
// goes with it.
//
// Descriptors are watched edge-triggered: a stream tries its call first and waits only after the
// descriptor said it would block, so no edge is missed and nothing needs re-arming. A waiting stream
// sleeps on a bell that the hub rings.
#include "readiness_hub.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "bell.h"
#include "trace.h"

namespace lobby {
namespace {

BrokerError hub_error(int error_number) {
  return BrokerError::message("readiness hub: " + system_error_text(error_number));
}

asio::error_code last_error() { return asio::error_code(errno, asio::system_category()); }

}  // namespace

class WatchedStream final : public Stream {
 public:
  WatchedStream(std::shared_ptr<ReadinessHub> hub, int fd)
      : hub_(std::move(hub)), fd_(fd), wake_(hub_->epoll_.get_executor()) {}
  WatchedStream(const WatchedStream &) = delete;
  WatchedStream &operator=(const WatchedStream &) = delete;
  // Closing the descriptor also takes it out of the hub's set.
  ~WatchedStream() override {
    ::close(fd_);
    hub_->released();
  }

  asio::awaitable<Result<std::size_t, asio::error_code>> read_some(std::span<char> room) override {
    co_return co_await transfer(readable_, [&] { return ::recv(fd_, room.data(), room.size(), 0); });
  }

  asio::awaitable<Result<std::size_t, asio::error_code>> write_some(std::string_view text) override {
    co_return co_await transfer(writable_, [&] { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); });
  }

  // A hang-up or an error makes both calls return at once with what the descriptor reports.
  void notify(std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    wake_.ring();
  }

 private:
  // Makes the call once the descriptor may be ready; a call that would block waits for the next event.
  template <class Call>
  asio::awaitable<Result<std::size_t, asio::error_code>> transfer(bool &ready, Call call) {
    for (;;) {
      if (!ready) {
        co_await wake_.wait();
        continue;
      }
      ssize_t n = call();
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ready = false;
      } else if (errno != EINTR) {
        co_return last_error();
      }
    }
  }

  std::shared_ptr<ReadinessHub> hub_;
  int fd_;
  Bell wake_;
  // A new connection is read only once the hub has seen it readable, so that it is served after what
  // older connections sent before it came.
  bool readable_ = false;
  bool writable_ = true;
};

Result<std::shared_ptr<ReadinessHub>, BrokerError> ReadinessHub::open(asio::io_context &io,
                                                                     std::function<void()> idle) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return hub_error(errno);
  asio::posix::stream_descriptor epoll(io);
  asio::error_code error;
  epoll.assign(fd, error);
  if (error) {
    ::close(fd);
    return hub_error(error.value());
  }
  auto hub = std::make_shared<ReadinessHub>(std::move(epoll), std::move(idle));
  asio::co_spawn(io, hub->dispatch(), asio::detached);
  return hub;
}

Result<std::unique_ptr<Stream>, std::error_code> ReadinessHub::watch(int fd) {
  auto stream = std::make_unique<WatchedStream>(shared_from_this(), fd);
  ++watched_;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = stream.get();
  if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

// Events are only recorded and waiters woken here, never run, so no stream can go away while a batch
// still points at it.
asio::awaitable<void> ReadinessHub::dispatch() {
  auto self = shared_from_this();
  for (;;) {
    asio::error_code error;
    co_await epoll_.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error != asio::error::operation_aborted) report("readiness hub: " + system_error_text(error.value()));
      co_return;
    }
    // Drained in full: the event loop learns of new events only as they arrive.
    int count;
    do {
      count = ::epoll_wait(epoll_.native_handle(), events_.data(), static_cast<int>(events_.size()), 0);
      if (count < 0 && errno != EINTR) {
        report("readiness hub: " + system_error_text(errno));
        co_return;
      }
      for (int i = 0; i < count; ++i) static_cast<WatchedStream *>(events_[i].data.ptr)->notify(events_[i].events);
    } while (count < 0 || count == static_cast<int>(events_.size()));
  }
}

// Re-arming the wait cancels one still pending; the connection's own blocks are freed by the time it
// ends.
void ReadinessHub::released() {
  if (--watched_ != 0) return;
  quiet_.expires_after(idle_after);
  quiet_.async_wait([self = shared_from_this()](const asio::error_code &error) {
    if (!error && self->watched_ == 0) self->idle_();
  });
}

}  // namespace lobby
