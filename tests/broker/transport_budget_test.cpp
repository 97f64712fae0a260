// Requests read through real sockets against a payload budget: paced clients that never finish a
// frame cannot make the readers hold more than the budget and one frame, nor keep them busy while
// they wait, and readers that wait for room see their clients leave.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "broker/hangup_watch.h"
#include "broker/payload_budget.h"
#include "protocol/framing.h"
#include "broker/transport.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t budget_bytes = 8 * max_frame_length;

TEST(TransportBudget, PacedFramesNeverHoldMoreThanTheBudgetAndOneFrame) {
  PayloadBudget budget(budget_bytes, max_frame_length, first_payload_room);
  asio::io_context io;
  HangupWatch hangups(io.get_executor());
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    clients.push_back(pair[0]);
    auto socket = std::make_shared<Socket>(io, asio::local::stream_protocol(), pair[1]);
    asio::co_spawn(
        io,
        [socket, &budget, &hangups]() -> asio::awaitable<void> {
          co_await read_request(*socket, budget, &hangups);
        },
        asio::detached);
  }
  std::uint32_t length = max_frame_length;
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame.append(max_frame_length - 1, ' ');  // never the last byte
  std::vector<std::size_t> sent(clients.size(), 0);
  // Level by level, each client is sent as much as the readers took from the others.
  for (std::size_t level = first_payload_room; level <= max_frame_length; level *= 2) {
    std::size_t goal = std::min(sizeof length + level, frame.size());
    // Bounded, so that readers that keep the loop busy end it too.
    for (int idle_turns = 0, turns = 0; idle_turns < 20 && turns < 100000; ++turns) {
      bool progress = false;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        while (sent[i] < goal) {
          ssize_t n = ::send(clients[i], frame.data() + sent[i], goal - sent[i], MSG_NOSIGNAL);
          if (n <= 0) break;
          sent[i] += static_cast<std::size_t>(n);
          progress = true;
        }
      }
      progress |= io.poll() > 0;
      idle_turns = progress ? 0 : idle_turns + 1;
    }
  }
  EXPECT_GT(budget.peak(), budget_bytes - budget_bytes / 8) << "the attack did not fill the budget";
  EXPECT_LE(budget.peak(), budget_bytes + max_frame_length);
  // Readers waiting for room with bytes in their sockets do not spin.
  EXPECT_EQ(io.poll(), 0u) << "readers that wait keep the event loop busy";
  // The clients leave: every reader notices, and gives its room back.
  for (int fd : clients) ::close(fd);
  for (int turn = 0; turn < 100 && budget.in_use() > 0; ++turn) {
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(budget.in_use(), 0u) << "readers waiting for room did not see their clients leave";
}

}  // namespace
}  // namespace lobby
