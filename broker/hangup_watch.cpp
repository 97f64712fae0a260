// The set is level-triggered and asks for no readiness but the peer's shutdown (hang-ups and errors
// are always reported), so it is readable only while a hang-up is pending, and each is told once:
// its socket leaves the set as its watcher is woken.
#include "broker/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kitbox/unique_fd.h"

namespace lobby {

HangupWatch::HangupWatch(const asio::any_io_executor &executor) : set_(executor) {
  kitbox::unique_fd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return;
  asio::error_code error;
  set_.assign(fd.get(), error);
  if (!error) fd.release();  // the set owns it now
}

asio::awaitable<std::uint32_t> HangupWatch::wait(int fd, bool closed_only) {
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Watcher watcher{wake};
  epoll_event interest{};
  interest.events = closed_only ? 0u : static_cast<std::uint32_t>(EPOLLRDHUP);
  interest.data.fd = fd;
  bool watched = set_.is_open() && ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &interest) == 0;
  if (watched) watchers_[fd] = &watcher;
  // Also when the wait is cancelled or its task dropped.
  struct Leave {
    HangupWatch &watch;
    int fd;
    bool watched;
    ~Leave() {
      if (!watched || watch.watchers_.erase(fd) == 0) return;
      ::epoll_ctl(watch.set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    }
  } leave{*this, fd, watched};
  if (watched && !pumping_) {
    pumping_ = true;
    asio::co_spawn(set_.get_executor(), pump(), asio::detached);
  }
  // Unwatched (no set, or no room in it), the wait lasts until it is cancelled.
  while (watcher.events == 0) {
    asio::error_code cancelled;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return watcher.events;
}

asio::awaitable<void> HangupWatch::pump() {
  while (!watchers_.empty()) {
    asio::error_code error;
    co_await set_.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    std::array<epoll_event, 64> ready{};
    int count = ::epoll_wait(set_.native_handle(), ready.data(), static_cast<int>(ready.size()), 0);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      auto found = watchers_.find(fd);
      if (found == watchers_.end()) continue;
      ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
      found->second->events = ready[i].events;
      found->second->wake.cancel();
      watchers_.erase(found);
    }
  }
  pumping_ = false;
}

}  // namespace lobby
