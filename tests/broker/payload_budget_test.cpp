// The payload budget on an event loop of its own: room goes to whoever fits, a waiter gets it when
// others give some back, and a waiter that is dropped leaves nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "payload_budget.h"

namespace lobby {
namespace {

// A frame's share that grows to bytes in a task; granted says when it has them.
struct Grower {
  std::unique_ptr<PayloadBudget::Share> share;
  bool granted = false;
};

void grow(asio::io_context &io, PayloadBudget &budget, Grower &grower, std::size_t bytes) {
  grower.share = std::make_unique<PayloadBudget::Share>(budget);
  asio::co_spawn(
      io,
      [&grower, bytes]() -> asio::awaitable<void> {
        co_await grower.share->grow_to(bytes);
        grower.granted = true;
      },
      asio::detached);
  io.poll();
  io.restart();
}

TEST(PayloadBudget, RoomGoesToWhoeverFitsAndWaitersGetWhatIsGivenBack) {
  asio::io_context io;
  PayloadBudget budget(10);
  Grower large, larger, small;
  grow(io, budget, large, 8);
  EXPECT_TRUE(large.granted);
  grow(io, budget, larger, 5);
  EXPECT_FALSE(larger.granted) << "more than the budget holds";
  grow(io, budget, small, 2);
  EXPECT_TRUE(small.granted) << "held up behind a waiter although it fits";
  EXPECT_EQ(budget.in_use(), 10u);
  large.share.reset();
  io.poll();
  EXPECT_TRUE(larger.granted);
  EXPECT_EQ(budget.in_use(), 7u);
  small.share.reset();
  larger.share.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(PayloadBudget, AShareGrowsByWhatItLacks) {
  asio::io_context io;
  PayloadBudget budget(10);
  Grower grower;
  grow(io, budget, grower, 4);
  bool regrown = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await grower.share->grow_to(10);
        co_await grower.share->grow_to(3);  // already held
        regrown = true;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(regrown);
  EXPECT_EQ(budget.in_use(), 10u);
  grower.share.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Frames that all wait for more room while holding some would wait for ever, and would not see their
// clients leave: one goes on beyond the budget.
TEST(PayloadBudget, WhenEveryHolderWaitsTheFirstGoesOnBeyondTheBudget) {
  asio::io_context io;
  PayloadBudget budget(10);
  Grower first, second, empty;
  grow(io, budget, first, 6);
  grow(io, budget, second, 4);
  grow(io, budget, empty, 1);  // waits, holding nothing
  EXPECT_FALSE(empty.granted);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await first.share->grow_to(8); }, asio::detached);
  io.poll();
  io.restart();
  EXPECT_EQ(budget.in_use(), 10u) << "the second still goes on: no need to pass the budget";
  bool second_grown = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await second.share->grow_to(6);
        second_grown = true;
      },
      asio::detached);
  io.poll();
  io.restart();
  EXPECT_EQ(budget.in_use(), 12u) << "the first waiting holder goes on";
  EXPECT_FALSE(second_grown);
  first.share.reset();
  io.poll();
  io.restart();
  EXPECT_TRUE(second_grown);
  EXPECT_TRUE(empty.granted);
  EXPECT_EQ(budget.in_use(), 7u);
}

TEST(PayloadBudget, AWaiterDroppedWithItsTaskLeavesNothingBehind) {
  PayloadBudget budget(10);
  Grower holder, dropped;
  {
    asio::io_context io;
    grow(io, budget, holder, 10);
    grow(io, budget, dropped, 1);
    EXPECT_FALSE(dropped.granted);
  }  // the waiting task goes with its event loop
  dropped.share.reset();
  holder.share.reset();  // must not wake the dropped waiter
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace lobby
