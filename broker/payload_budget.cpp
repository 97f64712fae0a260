// Waiting is a timer that never expires on its own: giving room to a waiter cancels its timer. Room
// goes to whoever fits, so a small frame is not held up behind a large one while there is room for it.
#include "payload_budget.h"

#include <cstdint>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lobby {

PayloadBudget &PayloadBudget::unbounded() {
  static PayloadBudget budget(SIZE_MAX);
  return budget;
}

PayloadBudget::Share::~Share() {
  if (held_ == 0) return;
  budget_.used_ -= held_;
  --budget_.holders_;
  budget_.wake_waiters();
}

bool PayloadBudget::Share::try_grow_to(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.fits(bytes - held_)) return false;
  budget_.grant(*this, bytes);
  return true;
}

asio::awaitable<void> PayloadBudget::Share::grow_to(std::size_t bytes) {
  if (try_grow_to(bytes)) co_return;
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{*this, bytes, wake};
  auto place = budget_.waiters_.insert(budget_.waiters_.end(), &waiter);
  if (held_ > 0) ++budget_.waiting_holders_;
  // Also when the task is dropped while it waits: the budget must not keep a dangling waiter.
  struct Leave {
    PayloadBudget &budget;
    Waiter &waiter;
    std::list<Waiter *>::iterator place;
    ~Leave() {
      if (waiter.granted()) return;
      budget.waiters_.erase(place);
      if (waiter.share.held_ > 0) --budget.waiting_holders_;
    }
  } leave{budget_, waiter, place};
  budget_.wake_waiters();
  while (!waiter.granted()) {
    asio::error_code cancelled;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

void PayloadBudget::grant(Share &share, std::size_t bytes) {
  used_ += bytes - share.held_;
  if (share.held_ == 0) ++holders_;
  share.held_ = bytes;
}

void PayloadBudget::wake_waiters() {
  auto wake = [this](std::list<Waiter *>::iterator place) {
    Waiter &waiter = **place;
    if (waiter.share.held_ > 0) --waiting_holders_;
    grant(waiter.share, waiter.bytes);
    waiter.wake.cancel();
    return waiters_.erase(place);
  };
  for (auto place = waiters_.begin(); place != waiters_.end();) {
    Waiter &waiter = **place;
    place = fits(waiter.bytes - waiter.share.held_) ? wake(place) : std::next(place);
  }
  if (holders_ == 0 || waiting_holders_ < holders_) return;
  for (auto place = waiters_.begin(); place != waiters_.end(); ++place) {
    if ((*place)->share.held_ > 0) {
      wake(place);
      return;
    }
  }
}

}  // namespace lobby
