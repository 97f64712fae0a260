// lobby-mock while clients take its memory: frames sent in part until the payload budget is spent,
// and, under an address-space limit, thousands of connections on top. The broker must bound what it
// buffers, survive every allocation that fails, and serve again once the clients are gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/broker_process.h"
#include "protocol/framing.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using testing::BrokerProcess;
using testing::exchange;
using testing::log_in;
using testing::open_descriptors;

constexpr std::size_t mib = 1024 * 1024;
constexpr std::size_t payload_budget = LOBBY_PAYLOAD_BUDGET_MIB * mib;
constexpr std::size_t frames_in_budget = payload_budget / max_frame_length;
// What a client that leaves inside a frame causes.
constexpr char early_eof[] = "client loop failed: i/o error: early eof";
constexpr char payload_short[] = "client loop failed: i/o error: Cannot allocate memory (os error 12)";
constexpr char accept_short[] = "error: accept: Cannot allocate memory (os error 12); new connections wait";

// A status line of /proc/PID/status, in KiB.
std::size_t status_kib(pid_t pid, const std::string &name) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::strtoul(status.c_str() + at + name.size() + 1, nullptr, 10);
}

// User and system time of a process so far.
double processor_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) fields >> field;  // state ... cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void allow_many_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A non-blocking connection to the broker, or -1 when its backlog is full.
int connect_to(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Clients that each announce the largest frame and send some of it, as far as the broker takes it.
class PartialFrames {
 public:
  PartialFrames(const std::string &path, std::size_t count) {
    std::uint32_t length = max_frame_length;
    bytes_.assign(sizeof length, '\0');
    std::memcpy(bytes_.data(), &length, sizeof length);
    bytes_.append(max_frame_length, ' ');
    for (std::size_t i = 0; i < count; ++i) {
      int fd = connect_to(path);
      if (fd < 0) break;
      clients_.push_back({fd, 0});
    }
  }
  ~PartialFrames() { close_all(); }
  PartialFrames(const PartialFrames &) = delete;
  PartialFrames &operator=(const PartialFrames &) = delete;

  // Sends each client's frame up to payload bytes (never all of it) until the broker has taken
  // nothing for a while; gives the clients that sent that much.
  std::size_t send_while_taken(std::size_t payload = max_frame_length - 1) {
    std::size_t goal = sizeof(std::uint32_t) + std::min<std::size_t>(payload, max_frame_length - 1);
    for (auto last_progress = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - last_progress < 500ms;) {
      bool progress = false;
      for (Client &client : clients_) {
        while (client.fd >= 0 && client.sent < goal) {
          ssize_t n = ::send(client.fd, bytes_.data() + client.sent, goal - client.sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          client.sent += static_cast<std::size_t>(n);
          progress = true;
        }
      }
      if (progress)
        last_progress = std::chrono::steady_clock::now();
      else
        std::this_thread::sleep_for(10ms);
    }
    std::size_t done = 0;
    for (const Client &client : clients_) done += client.sent == goal;
    return done;
  }
  std::size_t count() const { return clients_.size(); }
  void close_all() {
    for (Client &client : clients_) ::close(client.fd);
    clients_.clear();
  }

 private:
  struct Client {
    int fd;
    std::size_t sent;
  };
  std::string bytes_;
  std::vector<Client> clients_;
};

// The broker serves again, once it has noticed that the clients are gone.
void expect_serving_again(BrokerProcess &broker) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    try {
      Connection client = broker.connect();
      log_in(client);
      EXPECT_EQ(exchange(client, CancelSession{}), Response{Success{}});
      return;
    } catch (const std::exception &) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ADD_FAILURE() << "the broker does not serve again";
}

TEST(Memory, PayloadPastTheBudgetWaitsForRoom) {
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  [[maybe_unused]] std::size_t before_kib = status_kib(broker.pid(), "VmRSS");
  // Twice what the budget allows.
  PartialFrames frames(dir / "lobbyd.sock", 2 * payload_budget / max_frame_length);
  ASSERT_EQ(frames.count(), 2 * payload_budget / max_frame_length);
  std::size_t complete = frames.send_while_taken();
  // Each connection's socket also holds some of what was sent, unread, but not the rest of a frame.
  EXPECT_LT(complete, frames.count()) << "the broker took every frame: nothing bounds what it holds";
#ifndef KITBOX_SANITIZED
  // Without the bound the frames would take twice the budget.
  std::size_t grown_kib = status_kib(broker.pid(), "VmRSS") - before_kib;
  EXPECT_LT(grown_kib * 1024, payload_budget + payload_budget / 2) << grown_kib << " KiB more than before";
#endif
  frames.close_all();
  expect_serving_again(broker);
  EXPECT_TRUE(broker.running());
  std::istringstream lines(broker.err());
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line, early_eof);
}

TEST(Memory, RunningOutOfMemoryEndsOnlyConnectionsAndTheBrokerServesAgain) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime ends the process when an allocation fails";
#endif
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  // Room for half the budget beyond what the running broker has mapped.
  rlimit address_space{};
  address_space.rlim_cur = address_space.rlim_max =
      status_kib(broker.pid(), "VmSize") * 1024 + payload_budget / 2;
  ASSERT_EQ(::prlimit(broker.pid(), RLIMIT_AS, &address_space, nullptr), 0);
  PartialFrames frames(dir / "lobbyd.sock", 2 * payload_budget / max_frame_length);
  frames.send_while_taken();
  // Thousands of connections, as many as the broker's backlog takes while it holds them back.
  std::vector<int> crowd;
  for (auto last_taken = std::chrono::steady_clock::now();
       crowd.size() < 5000 && std::chrono::steady_clock::now() - last_taken < 500ms;) {
    int fd = connect_to(dir / "lobbyd.sock");
    if (fd >= 0) {
      crowd.push_back(fd);
      last_taken = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_GT(crowd.size(), 1000u);
  EXPECT_TRUE(broker.running()) << broker.err();
  frames.close_all();
  for (int fd : crowd) ::close(fd);
  expect_serving_again(broker);
  EXPECT_TRUE(broker.running());
  std::string err = broker.err();
  // Both where a connection is set up and where its payload grows.
  EXPECT_NE(err.find(accept_short), std::string::npos) << "no connection was held back:\n" << err;
  EXPECT_NE(err.find(payload_short), std::string::npos) << "no payload ran out of memory:\n" << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    bool expected = line == early_eof || line == payload_short || line == accept_short ||
                    line == "error: accept: new connections are accepted again";
    EXPECT_TRUE(expected) << line;
  }
}

// Level by level, the way that once let one connection after another past the budget: every client
// is sent as much as the broker took from the others, and none finishes its frame.
TEST(Memory, PacedFramesNeverTakeMoreThanTheBudgetAndOneFrame) {
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  [[maybe_unused]] std::size_t before_kib = status_kib(broker.pid(), "VmRSS");
  PartialFrames frames(dir / "lobbyd.sock", 8 * frames_in_budget);
  ASSERT_EQ(frames.count(), 8 * frames_in_budget);
  std::size_t complete = 0;
  for (std::size_t level = first_payload_room; level <= max_frame_length; level *= 2) {
    complete = frames.send_while_taken(level);
  }
  EXPECT_LT(complete, frames.count()) << "the broker took every frame: nothing bounds what it holds";
#ifndef KITBOX_SANITIZED
  // Its high-water mark: the budget and one frame, and what the connections cost without payload.
  std::size_t grown_kib = status_kib(broker.pid(), "VmHWM") - before_kib;
  EXPECT_LT(grown_kib * 1024, payload_budget + max_frame_length + 16 * mib) << grown_kib << " KiB more";
#endif
  frames.close_all();
  expect_serving_again(broker);
}

// A frame cannot be read past the budget, so it waits: a login's small requests must not.
TEST(Memory, HalfSentLargeFramesDoNotHoldBackALogin) {
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  PartialFrames frames(dir / "lobbyd.sock", frames_in_budget);
  // Room is granted ahead of the bytes (a buffer doubles as it fills), so a few frames may find the
  // large frames' part taken before they are half sent.
  EXPECT_GE(frames.send_while_taken(max_frame_length / 2 + 1), frames_in_budget * 3 / 4);
  std::promise<void> logged_in;
  std::thread login([&] {
    try {
      Connection client = broker.connect();
      log_in(client);
    } catch (const std::exception &error) {
      ADD_FAILURE() << "the login failed: " << error.what();
    }
    logged_in.set_value();
  });
  // Well within a second on an idle machine; the generous wait is for a loaded one.
  bool done = logged_in.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(done) << "the login waits behind the unfinished frames";
  if (!done) broker.signal(SIGKILL);  // lets the waiting login fail
  login.join();
}

TEST(Memory, ClientsThatGiveUpWaitingForRoomLeaveNoDescriptorBehind) {
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  PartialFrames holders(dir / "lobbyd.sock", 2 * frames_in_budget);
  holders.send_while_taken();
  // Waiting with unread bytes in their sockets, they cost no processor time.
  double cpu_before = processor_seconds(broker.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(processor_seconds(broker.pid()) - cpu_before, 0.5) << "connections waiting for room spin";
  std::size_t before = open_descriptors(broker.pid());
  {
    PartialFrames quitters(dir / "lobbyd.sock", 300);
    ASSERT_EQ(quitters.count(), 300u);
    quitters.send_while_taken(1);
    EXPECT_GE(open_descriptors(broker.pid()), before + 300) << "the quitters were not all accepted";
  }
  for (auto end = std::chrono::steady_clock::now() + 20s;
       open_descriptors(broker.pid()) > before && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(open_descriptors(broker.pid()), before) << "connections of clients that left stay open";
  holders.close_all();
  expect_serving_again(broker);
}

// A client that has sent its whole frame and shut down its sending side waits for the answer: it has
// not left, and is answered once room comes back.
TEST(Memory, AFrameSentWholeBeforeAHalfCloseIsAnsweredOnceRoomComesBack) {
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  PartialFrames holders(dir / "lobbyd.sock", 2 * frames_in_budget);
  holders.send_while_taken();
  Connection client = broker.connect();
  // Larger than a small frame, small enough to wait whole in the socket.
  std::string payload = R"({"type":"cancel_session","x":")" + std::string(48 * 1024, 'x') + R"("})";
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  ASSERT_FALSE(client.send_bytes(frame + payload));
  client.finish_sending();
  std::this_thread::sleep_for(500ms);
  holders.close_all();
  auto answer = client.receive();
  ASSERT_TRUE(answer.ok()) << answer.error().text << "\n" << broker.err();
  EXPECT_EQ(answer.value(), Response{Success{}});
}

// After the pressure, with every client gone, the broker gives the memory back; under an address-
// space limit (MiB) the pressure also runs memory out.
class MemoryReturns : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MemoryReturns, OnceThePressureEndsAndTheClientsLeave) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime keeps freed memory in quarantine";
#endif
  allow_many_descriptors();
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving_again(broker);
  std::size_t before_kib = status_kib(broker.pid(), "VmRSS");
  rlimit address_space{};
  address_space.rlim_cur = address_space.rlim_max =
      std::max(GetParam() * mib, status_kib(broker.pid(), "VmSize") * 1024 + 4 * mib);
  ASSERT_EQ(::prlimit(broker.pid(), RLIMIT_AS, &address_space, nullptr), 0);
  for (int round = 0; round < 2; ++round) {
    PartialFrames frames(dir / "lobbyd.sock", 2 * frames_in_budget);
    frames.send_while_taken(max_frame_length / 2);
    frames.send_while_taken();
    frames.close_all();
    expect_serving_again(broker);
  }
  std::size_t after_kib = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    after_kib = status_kib(broker.pid(), "VmRSS");
    if (after_kib <= 2 * before_kib) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(after_kib, 2 * before_kib) << before_kib << " KiB before the pressure";
  EXPECT_GT(status_kib(broker.pid(), "VmHWM"), 2 * before_kib) << "there was no pressure";
}

INSTANTIATE_TEST_SUITE_P(AddressSpace, MemoryReturns, ::testing::Values(32, 64),
                         [](const auto &info) { return "Limit" + std::to_string(info.param) + "MiB"; });

}  // namespace
}  // namespace lobby
