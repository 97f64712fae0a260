// Each thread runs its own epoll loop over its share of the connections. Responses are read in large
// pieces and cut into frames with the protocol's frame reader, so the client costs little per request.
#include "bench/load.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <span>
#include <string_view>
#include <thread>

#include "protocol/framing.h"
#include "protocol/json_codec.h"

namespace lobby::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Drives load over UNIX sockets and gathers the outcomes. run_load deals the connections out to
// workers, each with its own thread, epoll instance and result; run sends one action on each
// connection, after which receive keeps things moving: a completed frame or a hang-up settles the
// action and calls next to send the following one. The workers share the options and the atomic
// action budget, and their results are merged once the threads have been joined. The socket
// helpers and memory probes further down also serve the benchmark program and its server
// processes.
struct Connection {
  std::size_t number = 0;
  int fd = -1;
  FrameReader reader;
  Action action;
  std::uint64_t step = 0;
  Clock::time_point sent;
};

class Worker {
 public:
  Worker(const LoadOptions &options, std::atomic<std::uint64_t> &budget, Clock::time_point start)
      : options_(options), budget_(budget), start_(start), random_(std::random_device{}()) {}

  void add(std::size_t number) {
    connections_.emplace_back();
    connections_.back().number = number;
  }

  void run() {
    poller_ = epoll_create1(EPOLL_CLOEXEC);
    for (Connection &connection : connections_) {
      if (!open(connection) || !next(connection)) ++result_.unexpected;
    }
    epoll_event ready[512];
    while (!done()) {
      // The 50 ms limit brings the loop back to done even when no socket is readable, for instance
      // when the time is up or another worker has taken the last of the budget.
      int count = epoll_wait(poller_, ready, 512, 50);
      for (int i = 0; i < count; ++i) receive(*static_cast<Connection *>(ready[i].data.ptr));
    }
    for (Connection &connection : connections_) {
      if (connection.fd >= 0) close(connection.fd);
    }
    close(poller_);
  }

  LoadResult &result() { return result_; }

 private:
  // With a count of actions, an empty budget is not enough: requests still in flight have to be
  // settled first, or their outcomes would be lost. A timed run stops at its end and leaves
  // outstanding requests uncounted.
  bool done() const {
    if (options_.actions) return budget_.load(std::memory_order_relaxed) == 0 && in_flight_ == 0;
    return Clock::now() >= start_ + options_.warm_up + options_.measure;
  }

  // An answer counts by the time it arrives, not by when its request was sent. With 300 ms of
  // warm-up and 1500 ms of measuring, arrivals from 300 ms up to just before 1800 ms after the
  // start count.
  bool measuring(Clock::time_point at) const {
    if (options_.actions) return true;
    return at >= start_ + options_.warm_up && at < start_ + options_.warm_up + options_.measure;
  }

  bool open(Connection &connection) {
    connection.fd = connect_to(options_.socket_path);
    if (connection.fd < 0) return false;
    // A fresh reader drops any partial frame left from the connection's previous socket.
    connection.reader = FrameReader{};
    epoll_event event{EPOLLIN, {.ptr = &connection}};
    return epoll_ctl(poller_, EPOLL_CTL_ADD, connection.fd, &event) == 0;
  }

  // Closing the descriptor also takes it out of the epoll set, so open can register the new one
  // without a removal first. After a failed connect fd is -1, and next leaves such a connection
  // alone.
  void reopen(Connection &connection) {
    close(connection.fd);
    connection.fd = -1;
    if (!open(connection)) ++result_.unexpected;
  }

  bool take_budget() {
    if (!options_.actions) return !done();
    std::uint64_t left = budget_.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak loads the current value into left, so the loop retries with
    // what the other workers have left over and stops at 0. Two workers cannot take the same unit,
    // and the count cannot wrap below zero.
    while (left > 0 && !budget_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left > 0;
  }

  // Starts the connection's next action; false when there is nothing more to do.
  bool next(Connection &connection) {
    if (connection.fd < 0 || !take_budget()) return true;
    connection.action = options_.script(connection.number, connection.step++, random_);
    // The clock starts before the first byte goes out, so the latency includes the time spent in
    // send.
    connection.sent = Clock::now();
    std::string_view rest = connection.action.bytes;
    while (!rest.empty()) {
      ssize_t n = send(connection.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        ++result_.unexpected;
        // The failed action has already used its unit of the budget and its step, so the retry
        // goes on with another action on a new socket. in_flight_ needs no correction, as it is
        // raised only after all the bytes are out.
        reopen(connection);
        return next(connection);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (connection.action.half_close) shutdown(connection.fd, SHUT_WR);
    ++in_flight_;
    return true;
  }

  void receive(Connection &connection) {
    ssize_t n = read(connection.fd, buffer_, sizeof buffer_);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      // The server hung up: expected only for what it should refuse.
      if (in_flight_ > 0) --in_flight_;
      ++(connection.action.answered ? result_.unexpected : result_.hung_up);
      reopen(connection);
      next(connection);
      return;
    }
    std::string_view bytes(buffer_, static_cast<std::size_t>(n));
    while (!bytes.empty()) {
      std::span<char> room = connection.reader.next_read();
      std::size_t taken = std::min(room.size(), bytes.size());
      std::memcpy(room.data(), bytes.data(), taken);
      bytes.remove_prefix(taken);
      // The broker's answers never exceed the length limit.
      connection.reader.advance(taken);
      if (!connection.reader.frame_complete()) continue;
      connection.reader.take_payload();
      auto now = Clock::now();
      --in_flight_;
      if (!connection.action.answered) {
        ++result_.unexpected;
      } else if (measuring(now)) {
        ++result_.answered;
        result_.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now - connection.sent).count());
      }
      next(connection);
    }
  }

  const LoadOptions &options_;
  std::atomic<std::uint64_t> &budget_;
  Clock::time_point start_;
  std::mt19937_64 random_;
  std::vector<Connection> connections_;
  int poller_ = -1;
  // Requests sent by this worker that have had neither an answer nor a hang-up. A plain integer is
  // enough, because only the worker's own thread touches it while it runs.
  std::uint64_t in_flight_ = 0;
  LoadResult result_;
  char buffer_[16384];
};

}  // namespace

int connect_to(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that would fill sun_path is refused, so at least one zero byte from the initialisation
  // remains after the copied text as its terminator.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A full backlog makes connect fail with EAGAIN; the server will catch up.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    // Other errors, such as a missing socket file or a refused connection, end the attempts at
    // once. The two retried here are given 1000 tries, about a second of sleeping.
    if (errno != EAGAIN && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fd);
  return -1;
}

// Each successful probe is a real connection, which the server sees opening and closing without a
// request.
bool wait_until_listening(const std::string &path) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = connect_to(path);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Scans the status file word by word for the VmRSS label and converts its KiB figure, so 2048
// gives 2097152. A process that has gone has no such entry and gives -1.
long resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string word; status >> word;) {
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return -1;
}

// Bytes the server's resident memory grows by per connection that is open, answered once, and idle.
double idle_bytes_per_connection(const std::string &socket_path, pid_t server, std::size_t count) {
  std::string cancel = encode_frame(encode_request(CancelSession{}));
  // One blocking request and response on fd. Bytes are read straight into the space the reader
  // offers until a frame is complete; a short write, end of stream, a read error or a true result
  // from advance makes it fail.
  auto round_trip = [&](int fd) {
    if (write(fd, cancel.data(), cancel.size()) != ssize_t(cancel.size())) return false;
    FrameReader reader;
    while (!reader.frame_complete()) {
      auto room = reader.next_read();
      ssize_t n = read(fd, room.data(), room.size());
      if (n <= 0 || reader.advance(std::size_t(n))) return false;
    }
    return true;
  };
  // One exchange before memory is first read keeps what the server allocates once, on its first
  // request, out of the difference.
  int warm = connect_to(socket_path);
  round_trip(warm);
  close(warm);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = resident_bytes(server);
  std::vector<int> open;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connect_to(socket_path);
    if (fd < 0 || !round_trip(fd)) {
      std::cerr << "warning: only " << open.size() << " idle connections could be opened\n";
      if (fd >= 0) close(fd);
      break;
    }
    open.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = resident_bytes(server);
  for (int fd : open) close(fd);
  // The divisor is the number of connections really opened, which may be below count; with none
  // there is nothing to divide by. Growth of 20480000 bytes over 10000 connections gives 2048.
  return open.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(open.size());
}

LoadResult run_load(const LoadOptions &options) {
  std::atomic<std::uint64_t> budget{options.actions};
  auto start = Clock::now();
  // No more threads than connections, and at least one. With 4 threads asked for, 1 connection
  // gives 1 worker, while 1024 give 4 workers with 256 connections each.
  std::size_t threads = std::max<std::size_t>(1, std::min(options.threads, options.connections));
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.push_back(std::make_unique<Worker>(options, budget, start));
  for (std::size_t c = 0; c < options.connections; ++c) workers[c % threads]->add(c);
  std::vector<std::thread> running;
  for (auto &worker : workers) running.emplace_back([&worker] { worker->run(); });
  for (auto &thread : running) thread.join();

  LoadResult total;
  for (auto &worker : workers) {
    LoadResult &part = worker->result();
    total.answered += part.answered;
    total.hung_up += part.hung_up;
    total.unexpected += part.unexpected;
    total.latencies_us.insert(total.latencies_us.end(), part.latencies_us.begin(), part.latencies_us.end());
  }
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  total.seconds = options.actions ? std::chrono::duration<double>(Clock::now() - start).count()
                                  : std::chrono::duration<double>(options.measure).count();
  return total;
}

double percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest index: for 200 values and p = 99, 0.99 * 199 + 0.5 = 197.51 gives index
  // 197. The values must already be in ascending order, as run_load leaves them.
  auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace lobby::bench
