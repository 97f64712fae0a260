// The readiness of every client connection, learnt through one epoll descriptor of our own that the
// event loop watches as a single descriptor.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/errors.h"
#include "protocol/result.h"
#include "protocol/stream_io.h"

namespace lobby {

class ReadinessHub : public std::enable_shared_from_this<ReadinessHub> {
 public:
  // A hub whose dispatch task runs on io and that calls idle whenever its last stream has gone and
  // no new one has come for idle_after; failures are "readiness hub: ..." errors.
  static Result<std::shared_ptr<ReadinessHub>, BrokerError> open(asio::io_context &io,
                                                                  std::function<void()> idle);

  // The connected, non-blocking descriptor fd as a stream that closes it, or the system error that
  // prevented watching it (fd is closed then too).
  Result<std::unique_ptr<Stream>, std::error_code> watch(int fd);

  ReadinessHub(asio::posix::stream_descriptor epoll, std::function<void()> idle)
      : epoll_(std::move(epoll)), idle_(std::move(idle)), quiet_(epoll_.get_executor()) {}

  // Long enough that a run of short connections, one after the other, is a single idle spell.
  static constexpr std::chrono::milliseconds idle_after{50};

 private:
  friend class WatchedStream;
  asio::awaitable<void> dispatch();
  void released();

  asio::posix::stream_descriptor epoll_;
  std::function<void()> idle_;
  asio::steady_timer quiet_;
  std::array<epoll_event, 256> events_{};
  std::size_t watched_ = 0;
};

}  // namespace lobby
