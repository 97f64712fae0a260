// The event loop's runner: work carries over from one loop thread to the next, each renewal brings a
// thread other than the one before, and stopping and failures end the run where the caller sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "loop_runner.h"
#include "testing/process.h"

namespace lobby {
namespace {

// Numbers every thread that asks, starting from 1. Thread ids will not do: an ended thread's id is
// given to the next thread.
int thread_number() {
  static std::atomic<int> last{0};
  thread_local int number = ++last;
  return number;
}

struct RunnerTest : ::testing::Test {
  asio::io_context io;
  LoopRunner runner{io};
  std::vector<int> threads;

  void post(std::function<void()> step) {
    asio::post(io, [this, step = std::move(step)] {
      threads.push_back(thread_number());
      step();
    });
  }
};

TEST_F(RunnerTest, RunsOffTheCallingThreadUntilTheWorkRunsOut) {
  post([] {});
  post([] {});
  runner.run();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], thread_number());
  EXPECT_EQ(threads[0], threads[1]);
}

TEST_F(RunnerTest, RenewalHandsQueuedWorkAndTimersToAFreshThread) {
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  bool expired = false;
  timer.async_wait([&](const asio::error_code &error) { expired = !error; });
  post([this] {
    runner.renew();
    post([this] {
      runner.renew();
      post([] {});
    });
  });
  runner.run();
  EXPECT_TRUE(expired);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  for (int number : threads) EXPECT_NE(number, thread_number());
}

TEST_F(RunnerTest, StopEndsTheRunWithWorkLeftAndOutranksARenewal) {
  bool ran_after_stop = false;
  post([&] {
    runner.renew();
    runner.stop();
    post([&] { ran_after_stop = true; });
  });
  runner.run();
  EXPECT_FALSE(ran_after_stop);
  EXPECT_EQ(threads.size(), 1u);
}

// An ordinary user held to no more processes cannot start threads.
TEST_F(RunnerTest, WithoutThreadsTheLoopRunsOnTheCallingThreadAndRenewalGoesOn) {
  int status = kitbox::testing::as_nobody([this] {
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 10;
    post([this] {
      runner.renew();
      post([] {});
    });
    runner.run();
    if (threads.size() != 2) return 11;
    return threads[0] == thread_number() && threads[1] == thread_number() ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RunnerTest, AnEscapingExceptionComesOutOfRun) {
  post([] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(
      {
        try {
          runner.run();
        } catch (const std::runtime_error &error) {
          EXPECT_STREQ(error.what(), "handler failed");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace lobby
