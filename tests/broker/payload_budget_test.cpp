// The payload budget on an event loop of its own: room goes to whoever fits, a waiter gets it when
// others give some back, small frames have room that large ones cannot take, a stall lets exactly one
// frame past the budget, and a waiter that is dropped or cancelled leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "broker/payload_budget.h"

namespace lobby {
namespace {

// 80 bytes in all, of which large frames may hold 70; frames of up to 4 bytes are small.
constexpr std::size_t limit = 80;
constexpr std::size_t largest_frame = 16;
constexpr std::size_t small_frame = 4;

// A frame's share that grows in a task; granted says when it has what it last asked for.
struct Grower {
  explicit Grower(PayloadBudget &budget, std::size_t frame = largest_frame)
      : share(std::make_unique<PayloadBudget::Share>(budget)), frame(frame) {}
  std::unique_ptr<PayloadBudget::Share> share;
  std::size_t frame;
  std::size_t asked = 0;
  bool granted = false;
};

void grow(asio::io_context &io, Grower &grower, std::size_t bytes) {
  grower.asked = bytes;
  grower.granted = false;
  asio::co_spawn(
      io,
      [&grower, bytes]() -> asio::awaitable<void> {
        co_await grower.share->grow_to(bytes, grower.frame);
        grower.granted = true;
      },
      asio::detached);
  io.poll();
  io.restart();
}

void settle(asio::io_context &io) {
  io.poll();
  io.restart();
}

// In every test the event loop goes first, with the tasks that wait on the shares: a share outlives
// its waits.
TEST(PayloadBudget, RoomGoesToWhoeverFitsAndWaitersGetWhatIsGivenBack) {
  PayloadBudget budget(limit, largest_frame, small_frame);
  Grower large(budget, 64), larger(budget, 20), small(budget, small_frame);
  asio::io_context io;
  grow(io, large, 60);
  EXPECT_TRUE(large.granted);
  grow(io, larger, 20);
  EXPECT_FALSE(larger.granted) << "more than large frames may hold";
  grow(io, small, small_frame);
  EXPECT_TRUE(small.granted) << "held up behind a waiter although it fits";
  EXPECT_EQ(budget.in_use(), 64u);
  large.share.reset();
  settle(io);
  EXPECT_TRUE(larger.granted);
  EXPECT_EQ(budget.in_use(), 24u);
  small.share.reset();
  larger.share.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(PayloadBudget, SmallFramesHaveRoomThatLargeFramesCannotTake) {
  PayloadBudget budget(limit, largest_frame, small_frame);
  std::vector<std::unique_ptr<Grower>> large, small;
  asio::io_context io;
  for (int i = 0; i < 8; ++i) {
    large.push_back(std::make_unique<Grower>(budget));
    grow(io, *large.back(), 10);
  }
  auto granted = [](const auto &growers) {
    return std::count_if(growers.begin(), growers.end(), [](const auto &g) { return g->granted; });
  };
  EXPECT_EQ(granted(large), 7) << "large frames hold more than their part";
  for (int i = 0; i < 3; ++i) {
    small.push_back(std::make_unique<Grower>(budget, small_frame));
    grow(io, *small.back(), small_frame);
  }
  EXPECT_EQ(granted(small), 2) << "small frames wait behind large ones, or pass the budget";
  EXPECT_EQ(budget.in_use(), 78u);
  small.front()->share.reset();
  settle(io);
  EXPECT_TRUE(small.back()->granted);
  EXPECT_FALSE(large.back()->granted) << "a large frame took what a small one gave back";
}

TEST(PayloadBudget, AShareGrowsByWhatItLacks) {
  PayloadBudget budget(limit, largest_frame, small_frame);
  Grower grower(budget, 64);
  asio::io_context io;
  grow(io, grower, 4);
  grow(io, grower, 64);
  EXPECT_TRUE(grower.granted);
  grow(io, grower, 3);  // already held
  EXPECT_TRUE(grower.granted);
  EXPECT_EQ(budget.in_use(), 64u);
  grower.share.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Frames that all wait for more room while holding some would wait for ever: one at a time goes on
// past the budget, to its whole length, and the others wait for it however they are paced.
TEST(PayloadBudget, AStallLetsOneFrameAtATimePastTheBudget) {
  PayloadBudget budget(limit, largest_frame, small_frame);
  std::vector<std::unique_ptr<Grower>> frames;
  asio::io_context io;
  for (int i = 0; i < 24; ++i) frames.push_back(std::make_unique<Grower>(budget));
  // Level by level: every frame that got what it asked for asks for twice as much, never finishing.
  for (std::size_t level = 2; level <= largest_frame; level *= 2) {
    for (int round = 0; round < 4; ++round) {
      for (auto &frame : frames) {
        if (frame->asked == 0 || (frame->granted && frame->asked < level)) grow(io, *frame, level);
      }
    }
  }
  EXPECT_GT(budget.peak(), limit - limit / 8) << "no frame went past the large frames' part";
  EXPECT_LE(budget.peak(), limit + largest_frame);
  auto past = std::count_if(frames.begin(), frames.end(),
                            [](const auto &f) { return f->granted && f->asked == largest_frame; });
  EXPECT_GE(past, 1) << "a stall that nothing breaks";
  // Frames that finish give their room back, and the rest all finish in turn.
  for (int round = 0; round < 100; ++round) {
    for (auto &frame : frames) {
      if (!frame->share) continue;
      if (frame->granted && frame->asked == largest_frame) {
        frame->share.reset();
        settle(io);
      } else if (frame->granted) {
        grow(io, *frame, std::min(2 * frame->asked, largest_frame));
      }
    }
  }
  for (auto &frame : frames) EXPECT_FALSE(frame->share) << "a frame never finished";
  EXPECT_LE(budget.peak(), limit + largest_frame);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(PayloadBudget, AWaiterDroppedWithItsTaskLeavesNothingBehind) {
  PayloadBudget budget(limit, largest_frame, small_frame);
  Grower holder(budget, 70), dropped(budget, 10);
  {
    asio::io_context io;
    grow(io, holder, 70);
    grow(io, dropped, 1);
    EXPECT_FALSE(dropped.granted);
  }  // the waiting task goes with its event loop
  dropped.share.reset();
  holder.share.reset();  // must not wake the dropped waiter
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(PayloadBudget, ACancelledWaitReturnsWithoutRoomAndLeavesNothingBehind) {
  PayloadBudget budget(limit, largest_frame, small_frame);
  Grower holder(budget, 70), waiter(budget, 10);
  asio::io_context io;
  grow(io, holder, 70);
  asio::cancellation_signal cancel;
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await waiter.share->grow_to(10, 10);
        returned = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  EXPECT_FALSE(returned);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(returned);
  EXPECT_EQ(budget.in_use(), 70u);
  holder.share.reset();
  settle(io);
  EXPECT_EQ(budget.in_use(), 0u) << "the cancelled wait was granted room after all";
}

}  // namespace
}  // namespace lobby
