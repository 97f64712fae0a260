// Waiting is a timer that never expires on its own: giving room to a waiter cancels its timer. Room
// goes to whoever fits, so a small frame is not held up behind a large one while there is room for it.
// Once the buffers are all given back after they held much, the heap's free pages go back to the
// system: the allocator keeps them otherwise, and the broker would stay at its highest size.
#include "broker/payload_budget.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lobby {
namespace {

// Trimming walks the heap; below this much it would cost more than it gives back.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;

// The room left under limit once used is taken (none when used is past it).
std::size_t room(std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; }

}  // namespace

PayloadBudget::PayloadBudget(std::size_t limit, std::size_t largest_frame, std::size_t small_frame)
    : limit_(limit), largest_frame_(largest_frame), large_limit_(limit - limit / 8), small_frame_(small_frame) {}

PayloadBudget &PayloadBudget::unbounded() {
  static PayloadBudget budget(SIZE_MAX, SIZE_MAX, 0);
  return budget;
}

PayloadBudget::Share::~Share() {
  if (held_ > 0) budget_.release(*this);
}

bool PayloadBudget::Share::try_grow_to(std::size_t bytes, std::size_t frame_length) {
  if (bytes <= held_) return true;
  small_ = frame_length <= budget_.small_frame_;
  if (!budget_.fits(*this, bytes)) return false;
  budget_.grant(*this, bytes);
  return true;
}

asio::awaitable<void> PayloadBudget::Share::grow_to(std::size_t bytes, std::size_t frame_length) {
  if (try_grow_to(bytes, frame_length)) co_return;
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{*this, bytes, wake};
  auto place = budget_.waiters_.insert(budget_.waiters_.end(), &waiter);
  if (budget_.large_holder(*this)) ++budget_.waiting_holders_;
  // Also when the task is dropped or cancelled while it waits: the budget must not keep a dangling
  // waiter.
  struct Leave {
    PayloadBudget &budget;
    Waiter &waiter;
    std::list<Waiter *>::iterator place;
    ~Leave() {
      if (waiter.granted()) return;
      budget.waiters_.erase(place);
      if (budget.large_holder(waiter.share)) {
        --budget.waiting_holders_;
        // One that no longer waits may have been what kept a stall from being broken.
        budget.wake_waiters();
      }
    }
  } leave{budget_, waiter, place};
  budget_.wake_waiters();
  while (!waiter.granted()) {
    asio::error_code cancelled;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

bool PayloadBudget::fits(const Share &share, std::size_t bytes) const {
  std::size_t more = bytes - share.held_;
  if (&share == overdrawn_) return bytes <= largest_frame_;
  if (more > room(limit_, small_ + large_)) return false;
  return share.small_ || more <= room(large_limit_, large_);
}

void PayloadBudget::grant(Share &share, std::size_t bytes) {
  std::size_t more = bytes - share.held_;
  if (&share == overdrawn_) {
    overdrawn_bytes_ += more;
  } else if (share.small_) {
    small_ += more;
  } else {
    if (share.held_ == 0) ++large_holders_;
    large_ += more;
  }
  share.held_ = bytes;
  peak_ = std::max(peak_, in_use());
  peak_since_trim_ = std::max(peak_since_trim_, in_use());
}

void PayloadBudget::release(Share &share) {
  if (&share == overdrawn_) {
    overdrawn_bytes_ = 0;
    overdrawn_ = nullptr;
  } else if (share.small_) {
    small_ -= share.held_;
  } else {
    large_ -= share.held_;
  }
  if (!share.small_) --large_holders_;
  share.held_ = 0;
  wake_waiters();
  if (in_use() == 0 && peak_since_trim_ >= trim_after_bytes) {
    peak_since_trim_ = 0;
    ::malloc_trim(0);
  }
}

void PayloadBudget::wake_waiters() {
  do {
    for (auto place = waiters_.begin(); place != waiters_.end();) {
      Waiter &waiter = **place;
      if (!fits(waiter.share, waiter.bytes)) {
        ++place;
        continue;
      }
      if (large_holder(waiter.share)) --waiting_holders_;
      grant(waiter.share, waiter.bytes);
      waiter.wake.cancel();
      place = waiters_.erase(place);
    }
  } while (break_stall());
}

bool PayloadBudget::break_stall() {
  if (overdrawn_ || large_holders_ == 0 || waiting_holders_ < large_holders_) return false;
  for (Waiter *waiter : waiters_) {
    if (!large_holder(waiter->share)) continue;
    // Its room moves out of the large frames' part, which others may then use.
    large_ -= waiter->share.held_;
    overdrawn_bytes_ = waiter->share.held_;
    overdrawn_ = &waiter->share;
    return true;
  }
  return false;
}

}  // namespace lobby
