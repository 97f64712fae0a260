// lobby-mock as a program serving clients: the trace and error lines, clients that misbehave, several
// real clients sharing the one session, timed answers, and the limits of descriptors and memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/account.h"
#include "testing/broker_process.h"
#include "testing/frames.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using kitbox::testing::exists;
using kitbox::testing::length_prefix;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;
using testing::BrokerProcess;
using testing::descriptor_limit;
using testing::exchange;
using testing::expect_serving;
using testing::log_in;
using testing::open_descriptors;
using testing::password_prompt;
using testing::question;
using testing::wait_for_file;

TEST(Serving, TracesEachRequestAndResponseByKind) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  Connection client = broker.connect();
  log_in(client);
  EXPECT_EQ(exchange(client, CancelSession{}), Response{Success{}});
  client = broker.connect();  // the first client goes away between requests: nothing is reported
  EXPECT_EQ(exchange(client, PostAuthMessageResponse{std::nullopt}),
            (Response{AuthMessage{AuthMessageType::visible, "User:"}}));
  EXPECT_EQ(broker.out(),
            "req: CreateSession\nresp: AuthMessage\n"
            "req: PostAuthMessageResponse\nresp: AuthMessage\n"
            "req: PostAuthMessageResponse\nresp: Success\n"
            "req: CancelSession\nresp: Success\n"
            "req: PostAuthMessageResponse\nresp: AuthMessage\n");
  EXPECT_EQ(broker.err(), "");
}

// A front-end may make the standard output it shares with the broker non-blocking; a reader that is
// slow then makes the broker wait, not lose lines.
TEST(Serving, TraceLinesReachANonBlockingStandardOutputWhole) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"}, {}, ends[1]);
  ::close(ends[1]);
  constexpr int requests = 4000;  // twice what the pipe holds
  std::string expected;
  for (int i = 0; i < requests; ++i) expected += "req: CancelSession\nresp: Success\n";
  std::string seen;
  std::thread reader([&] {
    std::this_thread::sleep_for(500ms);  // meanwhile the pipe fills
    for (auto quiet_since = std::chrono::steady_clock::now();
         seen.size() < expected.size() && std::chrono::steady_clock::now() - quiet_since < 5s;) {
      pollfd readable{ends[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      quiet_since = std::chrono::steady_clock::now();
    }
  });
  Connection client = broker.connect();
  for (int i = 0; i < requests; ++i) {
    auto failure = client.send(CancelSession{});
    auto answer = client.receive();
    if (failure || !answer.ok()) {
      ADD_FAILURE() << "request " << i << " was not answered";
      break;
    }
  }
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected) << "the lines are not whole and in order";
}

TEST(Serving, EverythingRunsOnTheMainThread) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  // Short connections one after another, each closed before the next comes.
  for (int i = 0; i < 5; ++i) {
    Connection client = broker.connect();
    EXPECT_EQ(exchange(client, CancelSession{}), Response{Success{}});
    std::this_thread::sleep_for(60ms);
  }
  Connection client = broker.connect();
  EXPECT_EQ(exchange(client, CancelSession{}), Response{Success{}});
  std::vector<std::string> tasks;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(broker.pid()) + "/task")) {
    tasks.push_back(entry.path().filename());
  }
  EXPECT_EQ(tasks, std::vector<std::string>{std::to_string(broker.pid())});
}

struct BadClient {
  const char *name;
  std::string bytes;  // sent, then the sending side is closed
  std::string line;   // on standard error
};

void PrintTo(const BadClient &c, std::ostream *os) { *os << c.name; }

class BadClients : public ::testing::TestWithParam<BadClient> {};

TEST_P(BadClients, EndOnlyTheirOwnConnection) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  Connection bystander = broker.connect();
  EXPECT_EQ(exchange(bystander, CreateSession{"kiwi"}), password_prompt);
  {
    Connection bad = broker.connect();
    ASSERT_FALSE(bad.send_bytes(GetParam().bytes));
    bad.finish_sending();
    auto answer = bad.receive_frame();
    ASSERT_FALSE(answer.ok()) << "the broker answered " << answer.value();
    EXPECT_EQ(answer.error(), CodecError::end_of_stream());
  }
  if (!GetParam().line.empty()) {
    ASSERT_TRUE(broker.wait_for_err("\n"));
  }
  EXPECT_EQ(broker.err(), GetParam().line);
  EXPECT_EQ(broker.out(), "req: CreateSession\nresp: AuthMessage\n");
  // The session is untouched and the other client carries on.
  EXPECT_EQ(exchange(bystander, PostAuthMessageResponse{"x"}), question);
}

std::string frame_bytes(std::uint32_t length, std::string_view payload) {
  return length_prefix(length).append(payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadClients,
    ::testing::Values(
        BadClient{
            "Undecodable", frame_bytes(4, "{\"a\""),
            "client loop failed: protocol error: parse error at line 1, column 5: syntax error while parsing "
            "object separator - unexpected end of input; expected ':'\n"},
        BadClient{"UnknownKind", frame_bytes(16, R"({"type":"hello"})"),
                  "client loop failed: protocol error: unknown request type \"hello\", expected one of "
                  "\"create_session\", \"post_auth_message_response\", \"start_session\", \"cancel_session\" "
                  "at line "
                  "1, column 15\n"},
        BadClient{"ClosedInsideThePayload", frame_bytes(30, R"({"type")"),
                  "client loop failed: i/o error: early eof\n"},
        BadClient{"ClosedInsideTheLength", std::string("\x10\0", 2), ""},
        BadClient{"EmptyFrame", frame_bytes(0, ""),
                  "client loop failed: protocol error: empty payload, expected a JSON object at line 1, "
                  "column 1\n"},
        BadClient{
            "AbsurdLength", frame_bytes(0xfffffff0u, ""),
            "client loop failed: protocol error: frame of 4294967280 bytes exceeds the limit of 1048576 "
            "bytes\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A megabyte of input in a request costs the error line a few dozen bytes of it, not a megabyte that
// everyone else's lines wait behind.
TEST(Serving, AnErrorLineQuotesABoundedPartOfTheInput) {
  const std::string megabyte(1024 * 1024 - 64, '7');
  struct Case {
    std::string payload;
    std::string quoted;  // where the line's quotation of it ends
  };
  for (const Case &c : {Case{R"({"type":"cancel_session","x":)" + megabyte + "}", "777...' at line 1"},
                        Case{R"({"type":")" + megabyte + R"("})", "777...\", expected one of"}}) {
    temp_dir dir;
    BrokerProcess broker(dir.path(), {"true"});
    Connection bad = broker.connect();
    ASSERT_FALSE(bad.send_bytes(frame_bytes(static_cast<std::uint32_t>(c.payload.size()), c.payload)));
    EXPECT_FALSE(bad.receive_frame().ok());
    ASSERT_TRUE(broker.wait_for_err("\n"));
    std::string line = broker.err();
    EXPECT_EQ(line.rfind("client loop failed: protocol error: ", 0), 0u) << line.substr(0, 400);
    EXPECT_NE(line.find(c.quoted), std::string::npos) << line.substr(0, 400);
    EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
  }
}

TEST(Serving, ClientsShareOneSession) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  Connection first = broker.connect();
  Connection second = broker.connect();
  EXPECT_EQ(exchange(first, CreateSession{build_settings::test_user_name}), password_prompt);
  EXPECT_EQ(exchange(second, PostAuthMessageResponse{build_settings::test_password}), question);
  EXPECT_EQ(exchange(first, PostAuthMessageResponse{build_settings::test_challenge_answer}),
            Response{Success{}});
  // Logged in through both: an answer on the second is now out of turn, and resets both.
  EXPECT_EQ(exchange(second, PostAuthMessageResponse{"again"}), (Response{Error{ErrorType::error, "wat"}}));
  EXPECT_EQ(exchange(first, StartSession{}), (Response{Error{ErrorType::error, "not yet dammit"}}));
  // A client that leaves in the middle of a login leaves the next one to continue.
  {
    Connection leaving = broker.connect();
    EXPECT_EQ(exchange(leaving, CreateSession{build_settings::test_user_name}), password_prompt);
  }
  Connection next = broker.connect();
  EXPECT_EQ(exchange(next, PostAuthMessageResponse{build_settings::test_password}), question);
}

TEST(SlowServing, StartingTakesFiveSecondsWhileOthersAreAnsweredAtOnce) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  Connection starter = broker.connect();
  Connection other = broker.connect();
  log_in(starter);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_FALSE(starter.send(StartSession{{"sh"}, {}}));
  ASSERT_TRUE(broker.wait_for_out("req: StartSession\n"));
  // The cancel resets the session during the wait, which does not undo the start.
  EXPECT_EQ(exchange(other, CancelSession{}), Response{Success{}});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s) << "the other client was held up";
  auto started = starter.receive();
  auto waited = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value(), Response{Success{}});
  EXPECT_GE(waited, 5s);
  EXPECT_EQ(exchange(starter, StartSession{}), (Response{Error{ErrorType::error, "not yet dammit"}}));
  EXPECT_NE(broker.out().find("req: StartSession\nreq: CancelSession\nresp: Success\nresp: Success\n"),
            std::string::npos)
      << broker.out();
}

TEST(SlowServing, AWrongAnswerIsRejectedAfterTwoSeconds) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  Connection client = broker.connect();
  EXPECT_EQ(exchange(client, CreateSession{build_settings::test_user_name}), password_prompt);
  EXPECT_EQ(exchange(client, PostAuthMessageResponse{"wrong"}), question);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(client, PostAuthMessageResponse{build_settings::test_challenge_answer}),
            (Response{Error{ErrorType::auth_error, "nope"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(exchange(client, CreateSession{build_settings::test_user_name}), password_prompt);
}

constexpr char descriptors_short[] =
    "error: accept: Too many open files (os error 24); new connections wait\n";
constexpr char accepting_again[] = "error: accept: new connections are accepted again\n";

TEST(Limits, RunningOutOfDescriptorsOnlyPausesAccepting) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"}, descriptor_limit(24));
  std::vector<Connection> flood;
  flood.push_back(broker.connect());  // the broker is running now, with the limit in place
  std::string limits = read_file("/proc/" + std::to_string(broker.pid()) + "/limits");
  ASSERT_NE(limits.find("Max open files            24                   24"), std::string::npos) << limits;
  for (int i = 0; i < 40; ++i) flood.push_back(broker.connect());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(broker.running());
  flood.clear();
  expect_serving(broker);
  EXPECT_TRUE(broker.running());
  // Held back and accepted again, maybe more than once as the flood drains, but never a line per try.
  std::istringstream err(broker.err());
  std::size_t lines = 0;
  for (std::string line; std::getline(err, line); ++lines)
    EXPECT_EQ(line + "\n", lines % 2 == 0 ? descriptors_short : accepting_again) << broker.err();
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(lines % 2, 0u) << broker.err();
}

// Clients served by a broker started under descriptor_limit(limit), connected until every
// descriptor the broker may open is taken by one of them.
std::vector<Connection> serve_until_no_descriptor_is_left(BrokerProcess &broker, std::size_t limit) {
  std::vector<Connection> served;
  served.push_back(broker.connect());
  EXPECT_EQ(exchange(served.back(), CancelSession{}), Response{Success{}});
  for (std::size_t open = open_descriptors(broker.pid()); open < limit; ++open) {
    served.push_back(broker.connect());
    EXPECT_EQ(exchange(served.back(), CancelSession{}), Response{Success{}});
  }
  return served;
}

TEST(Limits, AConnectionHeldBackForLackOfDescriptorsIsToldOnceAndSoIsItsAccepting) {
  temp_dir dir;
  constexpr int limit = 16;
  BrokerProcess broker(dir.path(), {"true"}, descriptor_limit(limit));
  std::vector<Connection> served = serve_until_no_descriptor_is_left(broker, limit);
  EXPECT_EQ(broker.err(), "") << "told while no connection was held back";
  Connection waiting = broker.connect();
  ASSERT_FALSE(waiting.send(CancelSession{}));
  ASSERT_TRUE(broker.wait_for_err("\n"));
  std::this_thread::sleep_for(500ms);  // five tries
  EXPECT_EQ(broker.err(), descriptors_short);
  served.pop_back();
  auto answer = waiting.receive();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), Response{Success{}});
  EXPECT_EQ(broker.err(), std::string(descriptors_short) + accepting_again);
}

// At the limit, with clients coming and going, each one that leaves lets the next in at once, not
// after the pause that waits for descriptors the broker cannot see.
TEST(Limits, ADescriptorGivenBackEndsThePauseAtOnce) {
  temp_dir dir;
  constexpr int limit = 16;
  BrokerProcess broker(dir.path(), {"true"}, descriptor_limit(limit));
  std::vector<Connection> served = serve_until_no_descriptor_is_left(broker, limit);
  constexpr int comings = 30;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < comings; ++i) {
    Connection next = broker.connect();
    ASSERT_FALSE(next.send(CancelSession{}));
    // Until the broker has tried and been refused a descriptor for it: told once for each.
    auto refused = [&] {
      std::string err = broker.err();
      int told = 0;
      for (auto at = err.find(descriptors_short); at != std::string::npos; at = err.find(descriptors_short, at + 1))
        ++told;
      return told > i;
    };
    for (auto end = std::chrono::steady_clock::now() + 10s; !refused() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(refused()) << broker.err();
    served.erase(served.begin());
    auto answer = next.receive();
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    served.push_back(std::move(next));
  }
  auto took = std::chrono::steady_clock::now() - start;
  // A full pause each time would take three seconds; on a busy machine a turn takes milliseconds.
  EXPECT_LT(took, 1500ms) << comings << " clients let in one by one took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(broker.running());
}

// The broker raises its soft limit to the hard one, for itself alone: the child starts with the
// limits the broker was given.
TEST(Limits, TheSoftDescriptorLimitIsRaisedForTheBrokerAlone) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"echo $(ulimit -S -n) $(ulimit -H -n) > limits"},
                       {"sh", "-c", "ulimit -S -n 64 && exec \"$0\" \"$@\""});
  std::istringstream child_limits(wait_for_file(dir / "limits"));
  std::string child_soft, child_hard;
  child_limits >> child_soft >> child_hard;
  EXPECT_EQ(child_soft, "64");
  expect_serving(broker);  // past the start-up, where the limit is raised
  std::string limits = read_file("/proc/" + std::to_string(broker.pid()) + "/limits");
  std::istringstream words(limits.substr(limits.find("Max open files") + 14));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits;
  EXPECT_EQ(hard, child_hard);
}

// Once the child runs, nothing but a broker error ends the broker: with no descriptor left for a
// connection or the child's exit, it keeps running and waits, and says so when a client comes.
TEST(Limits, TooFewDescriptorsAfterTheListenerStopNothing) {
  temp_dir dir;
  // No redirection: with seven descriptors the shell has no room to save one of its own.
  BrokerProcess broker(dir.path(), {"touch", dir / "child-ran"}, descriptor_limit(7));
  for (int i = 0; i < 1000 && !exists(dir / "child-ran"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exists(dir / "child-ran")) << broker.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(broker.running());
  EXPECT_EQ(broker.err(), "");
  // A client waits, and is told about on standard error once, however often accepting is tried.
  auto client = Connection::open(dir / "lobbyd.sock");
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(broker.wait_for_err("\n"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(broker.running());
  EXPECT_EQ(broker.err(), descriptors_short);
}

std::size_t resident_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  return std::strtoul(status.c_str() + status.find("VmRSS:") + 6, nullptr, 10);
}

// What a client costs before its payload arrives is what it sent, not what it announced.
TEST(Limits, AnnouncedPayloadsCostOnlyWhatArrived) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving(broker);
  std::size_t before = resident_kib(broker.pid());
  std::vector<Connection> announcers;
  // A megabyte announced, one byte of it sent.
  std::string announcement = frame_bytes(1024 * 1024, "{");
  for (int i = 0; i < 32; ++i) {
    announcers.push_back(broker.connect());
    ASSERT_FALSE(announcers.back().send_bytes(announcement));
  }
  expect_serving(broker);  // served after the announcements were read
  std::this_thread::sleep_for(200ms);
  std::size_t after = resident_kib(broker.pid());
  // A megabyte each would be 32 MiB.
  EXPECT_LT(after - std::min(after, before), 8u * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST(Limits, ASecondBrokerInTheSameDirectoryTakesOverNewClients) {
  temp_dir dir;
  BrokerProcess first(dir.path(), {"true"});
  Connection early = first.connect();
  EXPECT_EQ(exchange(early, CreateSession{"a"}), password_prompt);
  BrokerProcess second(dir.path(), {"echo >", dir / "second-ready"});
  wait_for_file(dir / "second-ready", 10s);
  ASSERT_TRUE(exists(dir / "second-ready"));
  Connection late = second.connect();
  EXPECT_EQ(exchange(late, PostAuthMessageResponse{"a"}), password_prompt);  // a fresh session
  EXPECT_EQ(exchange(early, PostAuthMessageResponse{"p"}), question);        // the first one's session
  EXPECT_EQ(second.out(), "req: PostAuthMessageResponse\nresp: AuthMessage\n");
}

}  // namespace
}  // namespace lobby
