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

asio::awaitable<void> PayloadBudget::Share::grow_to(std::size_t bytes) {
  if (bytes <= held_) co_return;
  if (budget_.fits(bytes - held_)) {
    budget_.used_ += bytes - held_;
    held_ = bytes;
    co_return;
  }
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{*this, bytes, wake};
  auto place = budget_.waiters_.insert(budget_.waiters_.end(), &waiter);
  // Also when the task is dropped while it waits: the budget must not keep a dangling waiter.
  struct Leave {
    std::list<Waiter *> &waiters;
    Waiter &waiter;
    std::list<Waiter *>::iterator place;
    ~Leave() {
      if (!waiter.granted()) waiters.erase(place);
    }
  } leave{budget_.waiters_, waiter, place};
  while (!waiter.granted()) {
    asio::error_code cancelled;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

void PayloadBudget::give_back(std::size_t bytes) {
  used_ -= bytes;
  for (auto place = waiters_.begin(); place != waiters_.end();) {
    Waiter &waiter = **place;
    std::size_t more = waiter.bytes - waiter.share.held_;
    if (!fits(more)) {
      ++place;
      continue;
    }
    used_ += more;
    waiter.share.held_ = waiter.bytes;
    waiter.wake.cancel();
    place = waiters_.erase(place);
  }
}

}  // namespace lobby
