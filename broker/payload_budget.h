// The payload bytes that all connections together may hold in their frame buffers. A connection
// whose frame needs more room than is left waits, without reading, until others give some back, so
// clients that send large frames slowly cannot take the broker's memory. When every connection that
// holds room is itself waiting for more (half-received frames filling the budget), none of them could
// ever go on, nor notice its client leave: then the first of them is given its room beyond the
// budget, so the budget is passed by at most about one frame.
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
    ~Share();
    // Whether the share holds at least bytes, taking them if the budget has room now.
    bool try_grow_to(std::size_t bytes);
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

  bool fits(std::size_t bytes) const { return used_ <= limit_ && bytes <= limit_ - used_; }
  void grant(Share &share, std::size_t bytes);
  // Wakes, in the order they came, the waiters that now fit; then breaks a stall (see above).
  void wake_waiters();

  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t holders_ = 0;          // shares that hold room
  std::size_t waiting_holders_ = 0;  // of them, those waiting for more
  std::list<Waiter *> waiters_;
};

}  // namespace lobby
