// Timed pauses in a connection's turn. Pauses of one length end in the order they began, so each
// length has a queue of sleepers and a single alarm set for the earliest end, and every paused
// coroutine sleeps on a bell. A timer per pause would instead put an entry per paused connection in
// the event loop's timer heap, which keeps for good the size of the most pauses ever running at once.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace lobby {

class Pauses : public std::enable_shared_from_this<Pauses> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pauses(asio::any_io_executor executor);
  ~Pauses();

  // Returns once length has passed.
  asio::awaitable<void> pause(Clock::duration length);

 private:
  struct Sleeper;
  struct Queue;

  Queue &queue_for(Clock::duration length);
  void arm(Queue &queue);
  void ring_due(Queue &queue);

  asio::any_io_executor executor_;
  std::vector<std::unique_ptr<Queue>> queues_;  // one per length in use: a handful at most
};

}  // namespace lobby
