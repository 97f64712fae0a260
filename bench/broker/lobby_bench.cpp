// lobby-bench: measures lobby-mock against the baseline servers (requests per second and latency for
// 1, 64 and 1024 clients, resident memory per idle connection) and prints the ratios; with --soak it
// instead drives lobby-mock with a long mixed stream of valid and malformed requests.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "protocol/framing.h"
#include "protocol/json_codec.h"
#include "server_process.h"
#include "bench/summary_line.h"

namespace lobby::bench {
namespace {

// Runs one of two jobs chosen on the command line, each against server processes it starts itself.
// The benchmark loads four servers in turn at each client count, keeps a median Point for each
// pair, then measures idle memory and prints ratios and targets from that table. The soak sends
// one server a random mix of requests and judges whether it survived without an unexpected
// outcome. Both describe their load in a LoadOptions with a Script and hand it to run_load. A
// server that fails to start ends the program through an exception caught in main.
constexpr char usage[] =
    "usage: lobby-bench --mock PATH --baseline PATH [--seconds S] [--rounds N] [--idle N]\n"
    "       lobby-bench --mock PATH --soak [--connections N] [--requests N]\n";

struct Options {
  std::string mock;
  std::string baseline;
  double seconds = 1.5;
  int rounds = 3;
  std::size_t idle = 10000;
  bool soak = false;
  std::size_t connections = 10000;
  std::uint64_t requests = 1000000;
};

std::optional<Options> parse(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // Moves i on to the option's value only if there is one. A missing value gives nullptr, so no
    // branch matches and the last else rejects the command line.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (word == "--soak") {
      options.soak = true;
    } else if (word == "--mock" && (v = value())) {
      options.mock = v;
    } else if (word == "--baseline" && (v = value())) {
      options.baseline = v;
    } else if (word == "--seconds" && (v = value())) {
      options.seconds = std::atof(v);
    } else if (word == "--rounds" && (v = value())) {
      // At least one round, because median indexes into the list of rounds and cannot work on an
      // empty one.
      options.rounds = std::max(1, std::atoi(v));
    } else if (word == "--idle" && (v = value())) {
      options.idle = std::strtoul(v, nullptr, 10);
    } else if (word == "--connections" && (v = value())) {
      options.connections = std::strtoul(v, nullptr, 10);
    } else if (word == "--requests" && (v = value())) {
      options.requests = std::strtoull(v, nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (options.mock.empty() || (!options.soak && options.baseline.empty())) return std::nullopt;
  // The servers start in their own directories.
  options.mock = std::filesystem::absolute(options.mock);
  if (!options.baseline.empty()) options.baseline = std::filesystem::absolute(options.baseline);
  return options;
}

std::string frame(const Request &request) { return encode_frame(encode_request(request)); }

// Just the 4-byte length in the machine's byte order, without a payload. The soak uses it for the
// largest possible length, for zero, and for a frame whose payload stops short of the 100 bytes
// announced.
std::string length_only(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// create_session / cancel_session pairs: both answered at once.
Script immediate_pairs() {
  // The frames are encoded once and shared, since the threads of run_load call the same script
  // object concurrently. The script only reads them and copies one into each Action.
  auto create = std::make_shared<std::string>(frame(CreateSession{"bench"}));
  auto cancel = std::make_shared<std::string>(frame(CancelSession{}));
  return [create, cancel](std::size_t, std::uint64_t step, std::mt19937_64 &) {
    // Steps are numbered per connection from 0, so even steps create and odd ones cancel, and the
    // script needs no state of its own.
    return Action{step % 2 == 0 ? *create : *cancel, true, false};
  };
}

// Mostly valid requests that are answered at once, with a fifth of malformed ones the broker must
// refuse by hanging up (and a few answers that may be held up by the rejection pause).
Script soak_mix() {
  // The number before each action is its weight. The four answered kinds add up to 40 + 28 + 6 + 6
  // = 80 and the malformed ones to 20, so with a total of 100 each weight is a percentage. The
  // first flag must match what the broker does, because a wrong one turns that outcome into an
  // unexpected one. The table is only read once built, which lets all threads share it.
  auto actions = std::make_shared<std::vector<std::pair<int, Action>>>(std::vector<std::pair<int, Action>>{
      {40, {frame(CreateSession{"soak"}), true, false}},
      {28, {frame(CancelSession{}), true, false}},
      {6, {frame(StartSession{{"sh"}, {"A=1"}}), true, false}},
      {6, {frame(PostAuthMessageResponse{"guess"}), true, false}},
      {3, {encode_frame(R"({"type":)"), false, false}},
      {3, {encode_frame(R"({"type":"no_such_request"})"), false, false}},
      {3, {encode_frame(R"({"type":"create_session","username":42})"), false, false}},
      {2, {encode_frame(R"({"type":"cancel_session","type":"cancel_session"})"), false, false}},
      {2, {length_only(0xffffffffu), false, false}},
      {2, {encode_frame(std::string(200, '[') + std::string(200, ']')), false, false}},
      {2, {length_only(0), false, false}},
      {2, {length_only(100) + R"({"type":"cancel)", false, true}},
      {1, {encode_frame("{\"type\":\"create_session\",\"username\":\"\xff\"}"), false, false}},
  });
  int total = 0;
  for (const auto &entry : *actions) total += entry.first;
  return [actions, total](std::size_t, std::uint64_t, std::mt19937_64 &random) {
    // Draws a number from 0 to total - 1 and subtracts weights until it falls below zero. A pick
    // of 70 becomes 30, then 2, then -4, which selects the third entry, the start of a session.
    int pick = static_cast<int>(random() % static_cast<std::uint64_t>(total));
    for (const auto &[weight, action] : *actions) {
      if ((pick -= weight) < 0) return action;
    }
    return actions->front().second;
  };
}

struct Point {
  double per_second;
  double p50_us;
  double p99_us;
  double cpu_us_per_request;
};

// Each figure's median over the rounds.
Point median(std::vector<Point> rounds) {
  // Sorts one field at a time, so the four figures of the resulting Point may come from different
  // rounds. With an even number of rounds the upper of the two middle values is taken: 4 values
  // give index 2.
  auto middle = [&rounds](double Point::*field) {
    std::vector<double> values;
    for (const Point &point : rounds) values.push_back(point.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Point::per_second), middle(&Point::p50_us), middle(&Point::p99_us),
          middle(&Point::cpu_us_per_request)};
}

Point measure(ServerProcess &server, std::size_t clients, double seconds) {
  LoadOptions options;
  options.socket_path = server.socket_path();
  options.connections = clients;
  options.threads = 4;
  options.warm_up = std::chrono::milliseconds(300);
  options.measure = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  options.script = immediate_pairs();
  // The server's counter runs over its whole life, so the difference leaves out its start-up and
  // the earlier rounds.
  double cpu_before = server.cpu_seconds();
  LoadResult result = run_load(options);
  double cpu = server.cpu_seconds() - cpu_before;
  if (result.unexpected) std::cerr << "warning: " << result.unexpected << " unexpected outcomes\n";
  // Server time is counted over the whole run, warm-up included.
  double all_seconds = result.seconds + std::chrono::duration<double>(options.warm_up).count();
  double per_second = static_cast<double>(result.answered) / result.seconds;
  // Requests answered during the warm-up are not counted, so their number is estimated from the
  // measured rate. At 100000 requests/s over 0.3 + 1.5 s that makes 180000 requests, and 0.9 s of
  // processor time comes to 5 us each.
  return {per_second, percentile(result.latencies_us, 50), percentile(result.latencies_us, 99),
          cpu * 1e6 / (per_second * all_seconds)};
}

int benchmark(const Options &options) {
  std::printf(
      "broker benchmark: UNIX socket, create_session/cancel_session pairs, median of %d rounds of %.1f s\n",
      options.rounds, options.seconds);
  std::printf("%8s  %-22s %12s %10s %10s %14s\n", "clients", "server", "requests/s", "p50 us", "p99 us",
              "server cpu us");
  std::vector<std::size_t> client_counts{1, 64, 1024};
  // lobby-mock and the baselines: plain, reading frames the way the broker must, and that with the
  // trace lines too, the floor of the protocol itself.
  const std::vector<std::pair<const char *, std::vector<std::string>>> servers{
      {"lobby-mock", {options.mock, "true"}},
      {"baseline (epoll)", {options.baseline, "{socket}"}},
      {"baseline, exact reads", {options.baseline, "--exact", "{socket}"}},
      {"floor: exact + trace", {options.baseline, "--exact", "--trace", "{socket}"}},
  };
  std::vector<std::vector<Point>> points(servers.size());
  for (std::size_t clients : client_counts) {
    std::vector<std::unique_ptr<ServerProcess>> running;
    for (const auto &server : servers) running.push_back(std::make_unique<ServerProcess>(server.second));
    // Alternating rounds, and the median of each, so that a burst of other work on the machine
    // does not decide a ratio.
    std::vector<std::vector<Point>> rounds(servers.size());
    for (int round = 0; round < options.rounds; ++round) {
      for (std::size_t s = 0; s < servers.size(); ++s)
        rounds[s].push_back(measure(*running[s], clients, options.seconds));
    }
    for (std::size_t s = 0; s < servers.size(); ++s) {
      const Point &point = points[s].emplace_back(median(rounds[s]));
      std::printf("%8zu  %-22s %12.0f %10.1f %10.1f %14.2f\n", clients, servers[s].first, point.per_second,
                  point.p50_us, point.p99_us, point.cpu_us_per_request);
    }
    std::fflush(stdout);
  }
  ServerProcess idle_mock({options.mock, "true"});
  double mock_idle = idle_bytes_per_connection(idle_mock.socket_path(), idle_mock.pid(), options.idle);
  ServerProcess idle_baseline({options.baseline, "{socket}"});
  double baseline_idle =
      idle_bytes_per_connection(idle_baseline.socket_path(), idle_baseline.pid(), options.idle);
  std::printf(
      "resident memory per idle connection (%zu connections): lobby-mock %.0f bytes, baseline %.0f bytes\n",
      options.idle, mock_idle, baseline_idle);

  for (std::size_t s = 1; s < servers.size(); ++s) {
    for (std::size_t c = 0; c < client_counts.size(); ++c) {
      std::printf(
          "ratio: against %s at %zu clients: throughput %.2f, p50 %.2f x, p99 %.2f x, cpu per request %.2f "
          "x\n",
          servers[s].first, client_counts[c], points[0][c].per_second / points[s][c].per_second,
          points[0][c].p50_us / points[s][c].p50_us, points[0][c].p99_us / points[s][c].p99_us,
          points[0][c].cpu_us_per_request / points[s][c].cpu_us_per_request);
    }
  }
  const std::vector<Point> &mock_points = points[0], &floor_points = points.back();
  double throughput_ratio = mock_points[1].per_second / floor_points[1].per_second;
  double p99_ratio = mock_points[2].p99_us / floor_points[2].p99_us;
  using kitbox::bench::figure_text, kitbox::bench::print_target;
  print_target("lobby-mock's throughput at 64 clients against the floor's",
               figure_text("%.2fx", throughput_ratio), "at least 0.80x", throughput_ratio >= 0.8);
  print_target("lobby-mock's p99 latency at 1024 clients against the floor's",
               figure_text("%.2fx", p99_ratio), "at most 1.50x", p99_ratio <= 1.5);
  print_target(figure_text("lobby-mock's resident memory per idle connection, %zu at once", options.idle),
               figure_text("%.0f bytes", mock_idle), "at most 4096 bytes", mock_idle <= 4096.0);
  return 0;
}

// Fails with status 1 if the server has ended or any outcome was unexpected. The memory figures
// are printed for the reader and do not affect the result.
int soak(const Options &options) {
  ServerProcess server({options.mock, "true"});
  long before = resident_bytes(server.pid());
  LoadOptions load;
  load.socket_path = server.socket_path();
  load.connections = options.connections;
  load.threads = 4;
  // A nonzero count makes run_load stop by number of actions instead of by time, so warm_up and
  // measure can stay at zero and every answer is counted.
  load.actions = options.requests;
  load.script = soak_mix();
  std::printf("soak: %zu connections, %llu mixed valid and malformed requests\n", options.connections,
              static_cast<unsigned long long>(options.requests));
  std::fflush(stdout);
  LoadResult result = run_load(load);
  // The state is taken right after the load. If the server has gone, resident_bytes gives -1,
  // which the integer division in the report turns into 0 KiB.
  bool alive = server.running();
  long after = resident_bytes(server.pid());
  std::printf(
      "soak: %.1f s, %llu answered, %llu refused by hanging up, %llu unexpected; broker %s; "
      "resident memory %ld -> %ld KiB\n",
      result.seconds, static_cast<unsigned long long>(result.answered),
      static_cast<unsigned long long>(result.hung_up), static_cast<unsigned long long>(result.unexpected),
      alive ? "still running" : "GONE", before / 1024, after / 1024);
  return alive && result.unexpected == 0 ? 0 : 1;
}

}  // namespace
}  // namespace lobby::bench

int main(int argc, char **argv) {
  auto options = lobby::bench::parse(argc, argv);
  if (!options) {
    std::fputs(lobby::bench::usage, stderr);
    return 2;
  }
  // Thousands of client sockets are open in this process at once. Raising the limit before any
  // server starts matters too, because child processes inherit it.
  lobby::bench::raise_descriptor_limit();
  try {
    return options->soak ? lobby::bench::soak(*options) : lobby::bench::benchmark(*options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "lobby-bench: %s\n", error.what());
    return 1;
  }
}
