// lobby-mock while clients vanish at every point of an exchange: inside a length prefix, inside a
// payload, and while the broker holds a response back (the 2-second wait after a wrong answer, the
// 5-second wait before a session starts). The broker must keep serving and report nothing but
// connection-level failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "broker/account.h"
#include "testing/broker_process.h"
#include "testing/frames.h"
#include "protocol/framing.h"
#include "testing/temp_dir.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using kitbox::testing::length_prefix;
using kitbox::testing::temp_dir;
using testing::BrokerProcess;
using testing::exchange;
using testing::log_in;
using testing::password_prompt;
using testing::question;

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits until the broker's standard output holds part count times; false after 15 seconds.
bool wait_for_trace(const BrokerProcess &broker, const std::string &part, std::size_t count) {
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    if (occurrences(broker.out(), part) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct Vanishing {
  const char *name;
  int repetitions;
  // Does its part of an exchange on client and returns; the client is then closed. Afterwards it
  // waits for whatever the broker was still going to do for that client.
  std::function<void(Connection &client)> before_closing;
  std::function<void(const BrokerProcess &broker, int round)> after_closing;
  friend void PrintTo(const Vanishing &v, std::ostream *out) { *out << v.name; }
};


const Vanishing vanishings[] = {
    {"inside_a_length_prefix", 20,
     [](Connection &client) { ASSERT_FALSE(client.send_bytes(length_prefix(60).substr(0, 2))); },
     [](const BrokerProcess &, int) {}},
    {"inside_a_payload", 20,
     [](Connection &client) { ASSERT_FALSE(client.send_bytes(length_prefix(60) + R"({"type":"cancel)")); },
     [](const BrokerProcess &, int) {}},
    {"during_the_wait_after_a_wrong_answer", 2,
     [](Connection &client) {
       ASSERT_EQ(exchange(client, CreateSession{build_settings::test_user_name}), password_prompt);
       ASSERT_EQ(exchange(client, PostAuthMessageResponse{"wrong"}), question);
       ASSERT_FALSE(client.send(PostAuthMessageResponse{build_settings::test_challenge_answer}));
     },
     [](const BrokerProcess &broker, int round) {
       ASSERT_TRUE(wait_for_trace(broker, "resp: Error\n", round + 1));
     }},
    {"during_the_wait_before_a_session_starts", 2,
     [](Connection &client) {
       log_in(client);
       ASSERT_FALSE(client.send(StartSession{{"sh"}, {}}));
     },
     // Each round has three: the log-in, the bystander's cancel and, last, the start.
     [](const BrokerProcess &broker, int round) {
       ASSERT_TRUE(wait_for_trace(broker, "resp: Success\n", 3 * (round + 1)));
     }},
};

class VanishingClients : public ::testing::TestWithParam<Vanishing> {};

TEST_P(VanishingClients, LeaveTheBrokerServing) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"exec sleep 1000"});
  const Vanishing &vanishing = GetParam();
  for (int round = 0; round < vanishing.repetitions; ++round) {
    {
      Connection client = broker.connect();
      vanishing.before_closing(client);
      if (HasFatalFailure()) return;
    }
    // Another client is served while the broker may still hold the vanished one's answer back.
    Connection bystander = broker.connect();
    EXPECT_EQ(exchange(bystander, CancelSession{}), Response{Success{}});
    vanishing.after_closing(broker, round);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(broker.running());
  Connection fresh = broker.connect();
  log_in(fresh);
  EXPECT_EQ(exchange(fresh, CancelSession{}), Response{Success{}});
  std::istringstream err(broker.err());
  for (std::string line; std::getline(err, line);)
    EXPECT_EQ(line.rfind("client loop failed: ", 0), 0u) << "not a connection-level report: " << line;
  EXPECT_TRUE(broker.running());
}

INSTANTIATE_TEST_SUITE_P(Vanishing, VanishingClients, ::testing::ValuesIn(vanishings),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lobby
