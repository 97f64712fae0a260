// The hub's idle call: it comes once the last connection has gone and no new one has come for the
// quiet spell, so a run of short connections one after the other makes one idle spell, not many.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "readiness_hub.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One end of a fresh connected pair, watched by the hub; the other end is closed at once.
std::unique_ptr<Stream> watched_connection(ReadinessHub &hub) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  ::close(ends[1]);
  auto stream = hub.watch(ends[0]);
  return stream ? std::move(stream.value()) : nullptr;
}

asio::awaitable<void> short_connections(ReadinessHub &hub, int count, Clock::duration gap, Clock::time_point &last_close) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    auto stream = watched_connection(hub);
    EXPECT_NE(stream, nullptr);
    stream.reset();
    last_close = Clock::now();
    wait.expires_after(gap);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

TEST(ReadinessHub, ShortConnectionsInARowMakeOneIdleCallAfterTheQuietSpell) {
  asio::io_context io;
  std::vector<Clock::time_point> idle_calls;
  auto hub = ReadinessHub::open(io, [&] { idle_calls.push_back(Clock::now()); });
  ASSERT_TRUE(hub);
  Clock::time_point last_close;
  asio::co_spawn(io, short_connections(*hub.value(), 5, 2ms, last_close), asio::detached);
  io.run_for(ReadinessHub::idle_after * 4);
  ASSERT_EQ(idle_calls.size(), 1u);
  EXPECT_GE(idle_calls[0] - last_close, ReadinessHub::idle_after);
}

}  // namespace
}  // namespace lobby
