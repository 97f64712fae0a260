// Tells connections that wait without reading (for payload room) when their client goes away. Their
// sockets cannot be watched for readability: bytes the connection may not read yet keep it readable.
// Instead they sit in an epoll set of their own that reports only hang-ups, and the event loop
// watches that set.
#pragma once

#include <cstdint>
#include <map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace lobby {

class HangupWatch {
 public:
  // A watch that reports nothing when its epoll set cannot be made.
  explicit HangupWatch(const asio::any_io_executor &executor);
  HangupWatch(const HangupWatch &) = delete;
  HangupWatch &operator=(const HangupWatch &) = delete;

  // Returns the epoll events once the peer of fd has closed its end, or (unless closed_only) shut
  // down its sending side. A cancelled wait returns 0.
  asio::awaitable<std::uint32_t> wait(int fd, bool closed_only);

 private:
  struct Watcher {
    asio::steady_timer &wake;
    std::uint32_t events = 0;
  };
  // Hands the hang-ups of the set to their watchers, for as long as there are any.
  asio::awaitable<void> pump();

  asio::posix::stream_descriptor set_;
  std::map<int, Watcher *> watchers_;
  bool pumping_ = false;
};

}  // namespace lobby
