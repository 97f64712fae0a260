// Bells and the pauses built on them: when a waiter resumes, what keeps the loop running, what
// becomes of waiters when the loop goes away, and that pauses of mixed lengths end in time and order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bell.h"
#include "pauses.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives Bell and Pauses with coroutines on an io_context that each test runs by hand on its own
// thread. poll() takes the coroutines to their first wait, and run() carries on until no work is
// left. What happened comes back through references: a list of notes or endings, or a flag that
// Destroyed sets when a coroutine's frame is torn down. The referenced variables must therefore
// outlive the io_context.
struct Destroyed {
  bool &flag;
  ~Destroyed() { flag = true; }
};

asio::awaitable<void> wait_and_note(Bell &bell, std::vector<std::string> &notes) {
  co_await bell.wait();
  notes.push_back("resumed");
}

TEST(Bell, ResumesTheWaiterOnALaterTurnNotInsideRing) {
  asio::io_context io;
  Bell bell(io.get_executor());
  std::vector<std::string> notes;
  asio::co_spawn(io, wait_and_note(bell, notes), asio::detached);
  // Brings the coroutine to its wait first; a ring before that would be lost and run() would not
  // end.
  io.poll();
  EXPECT_TRUE(notes.empty());
  asio::post(io, [&] {
    bell.ring();
    notes.push_back("ring returned");
  });
  io.run();
  EXPECT_EQ(notes, (std::vector<std::string>{"ring returned", "resumed"}));
}

TEST(Bell, ARingWithNobodyWaitingIsLostAndTheWaitKeepsTheLoopAlive) {
  asio::io_context io;
  Bell bell(io.get_executor());
  std::vector<std::string> notes;
  bell.ring();
  asio::co_spawn(io, wait_and_note(bell, notes), asio::detached);
  // poll() marks the context stopped when no work remains, and run() on a stopped context returns
  // at once.
  io.poll();
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(io.stopped()) << "a waiting bell must count as work to come";
  bell.ring();
  io.run();
  EXPECT_EQ(notes, std::vector<std::string>{"resumed"});
}

// Bell and waiter share one frame here. The guard is declared first, so it is destroyed last,
// after the bell.
asio::awaitable<void> wait_on_own_bell(bool &destroyed) {
  Destroyed guard{destroyed};
  Bell bell(co_await asio::this_coro::executor);
  co_await bell.wait();
}

TEST(Bell, AWaiterIsDestroyedWithTheLoop) {
  bool destroyed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, wait_on_own_bell(destroyed), asio::detached);
    io.poll();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

asio::awaitable<void> pause_after(Pauses &pauses, Clock::duration delay, Clock::duration length, std::string name,
                                  std::vector<std::string> &ends, bool &too_early) {
  if (delay > Clock::duration::zero()) {
    asio::steady_timer wait(co_await asio::this_coro::executor, delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
  // Taken after the delay, so that the measured time covers the pause alone.
  auto start = Clock::now();
  co_await pauses.pause(length);
  if (Clock::now() - start < length) too_early = true;
  ends.push_back(std::move(name));
}

TEST(Pauses, PausesOfMixedLengthsEndInTimeAndInOrder) {
  asio::io_context io;
  auto pauses = std::make_shared<Pauses>(io.get_executor());
  std::vector<std::string> ends;
  bool too_early = false;
  struct Case {
    const char *name;
    Clock::duration delay, length;
  };
  // The expected ends are 20, 10 + 20 = 30, 200 and 10 + 200 = 210 ms, so the later short pause
  // overtakes both long ones.
  for (Case c : {Case{"long", 0ms, 200ms}, Case{"short", 0ms, 20ms}, Case{"long, later", 10ms, 200ms},
                 Case{"short, later", 10ms, 20ms}})
    asio::co_spawn(io, pause_after(*pauses, c.delay, c.length, c.name, ends, too_early), asio::detached);
  io.run();
  EXPECT_FALSE(too_early);
  EXPECT_EQ(ends, (std::vector<std::string>{"short", "short, later", "long", "long, later"}));
}

TEST(Pauses, ThousandsPausedAtOnceAllEnd) {
  asio::io_context io;
  auto pauses = std::make_shared<Pauses>(io.get_executor());
  std::vector<std::string> ends;
  bool too_early = false;
  for (int i = 0; i < 5000; ++i)
    asio::co_spawn(io, pause_after(*pauses, 0ms, 15ms, "", ends, too_early), asio::detached);
  io.run();
  EXPECT_FALSE(too_early);
  EXPECT_EQ(ends.size(), 5000u);
}

// The frame holds its own share of the Pauses. The test's pointer goes before the io_context does,
// and these copies keep the object alive until the frames are destroyed.
asio::awaitable<void> pause_until_destroyed(std::shared_ptr<Pauses> pauses, bool &destroyed) {
  Destroyed guard{destroyed};
  co_await pauses->pause(1h);
}

TEST(Pauses, PausedCoroutinesAreDestroyedWithTheLoop) {
  bool first = false, second = false;
  {
    asio::io_context io;
    auto pauses = std::make_shared<Pauses>(io.get_executor());
    asio::co_spawn(io, pause_until_destroyed(pauses, first), asio::detached);
    asio::co_spawn(io, pause_until_destroyed(pauses, second), asio::detached);
    io.poll();
    EXPECT_FALSE(first || second);
  }
  EXPECT_TRUE(first && second);
}

}  // namespace
}  // namespace lobby
