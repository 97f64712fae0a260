// The payload bytes that all connections together may hold in their frame buffers. A connection
// whose frame needs more room than is left waits, without reading, until others give some back, so
// clients that send large frames slowly cannot take the broker's memory.
//
// Small frames (those taken in one piece) have a part of the budget that large frames never use, so
// that no number of unfinished large frames keeps a login's requests waiting. When every large frame
// that holds room is itself waiting for more (half-received frames filling their part), none of them
// could ever go on: then one of them, and only one at a time, may grow to its whole length beyond the
// budget. The buffers together therefore never hold more than the budget plus one frame.
#pragma once

#include <cstddef>
#include <list>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace lobby {

class PayloadBudget {
 public:
  // largest_frame: what the one frame let past the budget may hold; small_frame: the longest frame
  // that counts as small.
  PayloadBudget(std::size_t limit, std::size_t largest_frame, std::size_t small_frame);
  PayloadBudget(const PayloadBudget &) = delete;
  PayloadBudget &operator=(const PayloadBudget &) = delete;

  // A budget that never makes anyone wait.
  static PayloadBudget &unbounded();

  std::size_t in_use() const { return small_ + large_ + overdrawn_bytes_; }
  // The most that was ever in use.
  std::size_t peak() const { return peak_; }

  // One frame's part of the budget, given back when it goes.
  class Share {
   public:
    explicit Share(PayloadBudget &budget) : budget_(budget) {}
    Share(const Share &) = delete;
    Share &operator=(const Share &) = delete;
    ~Share();
    // Whether the share holds at least bytes of a frame of frame_length, taking them if the budget
    // has room now.
    bool try_grow_to(std::size_t bytes, std::size_t frame_length);
    // Returns once the share holds at least bytes; waits while the budget has no room for them. A
    // cancelled wait returns without them.
    asio::awaitable<void> grow_to(std::size_t bytes, std::size_t frame_length);

   private:
    friend class PayloadBudget;
    PayloadBudget &budget_;
    std::size_t held_ = 0;
    bool small_ = false;
  };

 private:
  struct Waiter {
    Share &share;
    std::size_t bytes;  // what the share should hold
    asio::steady_timer &wake;
    bool granted() const { return share.held_ >= bytes; }
  };

  bool large_holder(const Share &share) const { return !share.small_ && share.held_ > 0; }
  bool fits(const Share &share, std::size_t bytes) const;
  void grant(Share &share, std::size_t bytes);
  void release(Share &share);
  // Wakes, in the order they came, the waiters that now fit; then breaks a stall (see above).
  void wake_waiters();
  // Lets the first waiting large holder past the budget, when every large holder waits and no other
  // frame is past it; whether it did.
  bool break_stall();

  std::size_t limit_;
  std::size_t largest_frame_;
  std::size_t large_limit_;  // what large frames may hold, the one past the budget aside
  std::size_t small_frame_;
  std::size_t small_ = 0;                // held by small frames
  std::size_t large_ = 0;                // held by large frames, the one past the budget aside
  std::size_t overdrawn_bytes_ = 0;      // held by the one past the budget
  const Share *overdrawn_ = nullptr;     // that frame's share
  std::size_t peak_ = 0;
  std::size_t peak_since_trim_ = 0;
  std::size_t large_holders_ = 0;    // large frames' shares that hold room
  std::size_t waiting_holders_ = 0;  // of them, those waiting for more
  std::list<Waiter *> waiters_;
};

}  // namespace lobby
