// The payload bytes that all connections together may hold in their frame buffers. A connection
// whose frame needs more room than is left waits, without reading, until others give some back, so
// clients that send large frames slowly cannot take the broker's memory.
#pragma once

#include <cstddef>
#include <list>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace lobby {

class PayloadBudget {
 public:
  explicit PayloadBudget(std::size_t limit) : limit_(limit) {}
  PayloadBudget(const PayloadBudget &) = delete;
  PayloadBudget &operator=(const PayloadBudget &) = delete;

  // A budget that never makes anyone wait.
  static PayloadBudget &unbounded();

  std::size_t in_use() const { return used_; }

  // One frame's part of the budget, given back when it goes.
  class Share {
   public:
    explicit Share(PayloadBudget &budget) : budget_(budget) {}
    Share(const Share &) = delete;
    Share &operator=(const Share &) = delete;
    ~Share() {
      if (held_ > 0) budget_.give_back(held_);
    }
    // Returns once the share holds at least bytes; waits while the budget has no room for them.
    asio::awaitable<void> grow_to(std::size_t bytes);

   private:
    friend class PayloadBudget;
    PayloadBudget &budget_;
    std::size_t held_ = 0;
  };

 private:
  struct Waiter {
    Share &share;
    std::size_t bytes;  // what the share should hold
    asio::steady_timer &wake;
    bool granted() const { return share.held_ >= bytes; }
  };

  bool fits(std::size_t bytes) const { return bytes <= limit_ - used_; }
  // Wakes, in the order they came, the waiters that now fit.
  void give_back(std::size_t bytes);

  std::size_t limit_;
  std::size_t used_ = 0;
  std::list<Waiter *> waiters_;
};

}  // namespace lobby
