// lobby-soak: runs lobby-mock under a long stream of valid and malformed requests from many
// concurrent connections, in rounds, and watches what the clients cannot see: that the broker
// survives, that its descriptors return once the clients have left, and that its resident memory does
// not grow from one round to the next (no leak). It also measures what an idle connection costs and
// what clients cost that announce large frames and send one byte of them. With --leak-probe (for a
// broker built with AddressSanitizer) the leak checker is run inside the broker after the last round.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/background.h"
#include "bench/load.h"
#include "protocol/framing.h"
#include "protocol/json_codec.h"
#include "bench/summary_line.h"

namespace lobby::soak {
namespace {

using namespace std::chrono_literals;

constexpr double steady_growth = 0.02;                // from the end of round 1 to the end
constexpr std::size_t idle_connection_budget = 4096;  // bytes per idle connection
constexpr std::size_t announcers = 1000;
constexpr long announcers_budget_kib = 32 * 1024;

constexpr char usage[] =
    "usage: lobby-soak --mock PATH [--connections N] [--requests N] [--rounds N]\n"
    "                  [--leak-probe LIBRARY]\n";

struct Options {
  std::string mock;
  std::string leak_probe;  // set: run the leak checker in the broker at the end
  std::size_t connections = 10000;
  std::uint64_t requests = 1000000;
  int rounds = 4;
};

std::optional<Options> parse(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) return std::nullopt;
    ++i;
    if (word == "--mock")
      options.mock = value;
    else if (word == "--leak-probe")
      options.leak_probe = value;
    else if (word == "--connections")
      options.connections = std::strtoull(value, nullptr, 10);
    else if (word == "--requests")
      options.requests = std::strtoull(value, nullptr, 10);
    else if (word == "--rounds")
      options.rounds = std::atoi(value);
    else
      return std::nullopt;
  }
  if (options.mock.empty() || options.rounds < 1 || options.connections < 1) return std::nullopt;
  // The broker starts in a scratch directory of its own.
  options.mock = std::filesystem::absolute(options.mock);
  if (!options.leak_probe.empty()) options.leak_probe = std::filesystem::absolute(options.leak_probe);
  return options;
}

std::string frame(const Request &request) { return encode_frame(encode_request(request)); }

std::string raw_length(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// Two thirds answered at once, a third refused by hanging up: malformed JSON, unknown and
// mistyped requests, repeated members, nesting past the limit, trailing bytes, bad UTF-8, an empty
// frame, an oversized or byte-swapped length, and a payload cut short by a half-close.
bench::Script mixed_requests() {
  struct Weighted {
    int weight;
    bench::Action action;
  };
  auto refused = [](std::string bytes, bool half_close = false) {
    return bench::Action{std::move(bytes), false, half_close};
  };
  auto table = std::make_shared<std::vector<Weighted>>(std::vector<Weighted>{
      {30, {frame(CancelSession{}), true, false}},
      {20, {frame(CreateSession{"soak-user"}), true, false}},
      {10, {frame(PostAuthMessageResponse{std::nullopt}), true, false}},
      {7, {frame(StartSession{{"true"}, {}}), true, false}},
      {3, refused(encode_frame(R"({"type":"cancel_session"} x)"))},
      {3, refused(encode_frame(R"({"type":"Cancel_Session"})"))},
      {3, refused(encode_frame(R"({"type":"start_session","cmd":["a",1]})"))},
      {3, refused(encode_frame(R"({"type":"create_session","username":"a","username":"b"})"))},
      {3, refused(encode_frame(std::string(129, '[') + std::string(129, ']')))},
      {3, refused(encode_frame("{\"type\":\"create_session\",\"username\":\"\xc3\x28\"}"))},
      {3, refused(encode_frame(""))},
      {3, refused(encode_frame(std::string_view("{\"type\":\"cancel_session\"}\0", 26)))},
      {3, refused(raw_length(max_frame_length + 1))},
      {3, refused(raw_length(__builtin_bswap32(26)) + R"({"type":"cancel_session"})", true)},
      {3, refused(raw_length(500) + R"({"type":"create_session","user)", true)},
  });
  int total = 0;
  for (const Weighted &entry : *table) total += entry.weight;
  return [table, total](std::size_t, std::uint64_t, std::mt19937_64 &random) {
    int pick = static_cast<int>(random() % static_cast<std::uint64_t>(total));
    for (const Weighted &entry : *table)
      if ((pick -= entry.weight) < 0) return entry.action;
    return table->front().action;
  };
}

long resident_kib(pid_t pid) { return bench::resident_bytes(pid) / 1024; }

int open_descriptors(pid_t pid) {
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The clients have left once the broker holds no more descriptors than before the first round.
bool wait_for_descriptors(pid_t pid, int baseline) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (open_descriptors(pid) <= baseline) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A broker in directory, listening.
pid_t start_broker(const std::string &mock, const std::string &directory) {
  pid_t broker = spawn_in(directory, {mock, "exec sleep 1000000"}, directory + "/out", directory + "/err");
  bench::wait_until_listening(directory + "/lobbyd.sock");
  std::this_thread::sleep_for(100ms);
  return broker;
}

// The resident memory of a fresh broker in KiB while count clients each have announced a frame of
// the largest length and sent one byte of it.
long resident_kib_with_announcers(const std::string &mock, const std::string &directory, std::size_t count) {
  std::filesystem::create_directory(directory);
  pid_t broker = start_broker(mock, directory);
  std::string announcement = raw_length(max_frame_length) + "{";
  std::vector<int> clients;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = bench::connect_to(directory + "/lobbyd.sock");
    if (fd < 0) break;
    clients.push_back(fd);
    if (write(fd, announcement.data(), announcement.size()) != ssize_t(announcement.size())) break;
  }
  std::this_thread::sleep_for(500ms);
  long kib = clients.size() == count ? resident_kib(broker) : -1;
  for (int fd : clients) close(fd);
  kill(-broker, SIGKILL);  // with its front-end
  waitpid(broker, nullptr, 0);
  return kib;
}

int run(const Options &options) {
  char scratch_name[] = "/tmp/lobby-soak.XXXXXX";
  if (!mkdtemp(scratch_name)) throw std::runtime_error("mkdtemp failed");
  std::string scratch = scratch_name;
  bench::raise_descriptor_limit();
  if (!options.leak_probe.empty()) {
    // The probe must come after the sanitizer runtime, which insists on being first.
    setenv("LD_PRELOAD", options.leak_probe.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
  }
  pid_t broker = start_broker(options.mock, scratch);
  unsetenv("LD_PRELOAD");
  std::string socket_path = scratch + "/lobbyd.sock";
  long cold_kib = resident_kib(broker);
  int baseline_fds = open_descriptors(broker);
  // The start is taken once every kind of request has been served on a few connections: the broker's
  // code that this first touches stays resident, but it is program text, not memory the load kept.
  bench::LoadOptions warm_up;
  warm_up.socket_path = socket_path;
  warm_up.connections = 16;
  warm_up.actions = 1000;
  warm_up.script = mixed_requests();
  bench::LoadResult warmed = bench::run_load(warm_up);
  bool clients_left = wait_for_descriptors(broker, baseline_fds);
  std::this_thread::sleep_for(200ms);
  long start_kib = resident_kib(broker);
  std::printf(
      "soak: lobby-mock pid %d, %zu connections, %llu requests in %d rounds; cold: %ld KiB; "
      "start (after %llu warm-up requests): %ld KiB, %d descriptors\n",
      int(broker), options.connections, static_cast<unsigned long long>(options.requests), options.rounds,
      cold_kib, static_cast<unsigned long long>(warmed.answered + warmed.hung_up + warmed.unexpected),
      start_kib, baseline_fds);
  double idle_bytes = bench::idle_bytes_per_connection(socket_path, broker, options.connections);
  bool idle_small = idle_bytes <= idle_connection_budget;
  std::printf("soak: %zu idle connections at once: %.0f bytes each (budget %zu)\n", options.connections,
              idle_bytes, idle_connection_budget);
  clients_left = wait_for_descriptors(broker, baseline_fds);
  std::fflush(stdout);

  std::uint64_t answered = 0, refused = 0, unexpected = 0;
  std::vector<long> after_round;
  for (int round = 0; round < options.rounds; ++round) {
    bench::LoadOptions load;
    load.socket_path = socket_path;
    load.connections = options.connections;
    load.threads = 4;
    load.actions = options.requests / std::uint64_t(options.rounds);
    load.script = mixed_requests();
    bench::LoadResult result = bench::run_load(load);
    answered += result.answered;
    refused += result.hung_up;
    unexpected += result.unexpected;
    clients_left = wait_for_descriptors(broker, baseline_fds) && clients_left;
    std::this_thread::sleep_for(200ms);
    after_round.push_back(resident_kib(broker));
    std::printf(
        "soak: round %d: %.1f s, %llu answered, %llu refused by hanging up, %llu unexpected; "
        "%d descriptors, %ld KiB\n",
        round + 1, result.seconds, static_cast<unsigned long long>(result.answered),
        static_cast<unsigned long long>(result.hung_up), static_cast<unsigned long long>(result.unexpected),
        open_descriptors(broker), after_round.back());
    std::fflush(stdout);
  }
  const bool survived = alive(broker);
  long end_kib = after_round.back();
  // Growth between the rounds is what a leak would show; the peak of the first round may be kept.
  bool steady = double(end_kib) <= double(after_round.front()) * (1 + steady_growth);
  std::printf(
      "soak: total %llu requests, %llu answered, %llu refused, %llu unexpected; broker %s; "
      "clients %s; resident memory start %ld KiB, after round 1 %ld KiB, at the end %ld KiB "
      "(%+.1f%% of the start, %+.1f%% of round 1)\n",
      static_cast<unsigned long long>(answered + refused + unexpected),
      static_cast<unsigned long long>(answered), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(unexpected), survived ? "still running" : "GONE",
      clients_left ? "all gone" : "NOT ALL GONE", start_kib, after_round.front(), end_kib,
      100.0 * double(end_kib - start_kib) / double(start_kib),
      100.0 * double(end_kib - after_round.front()) / double(after_round.front()));

  bool leaks_ok = true;
  bool still_to_stop = survived;
  if (survived && !options.leak_probe.empty()) {
    kill(broker, SIGUSR2);
    int status = 0;
    waitpid(broker, &status, 0);
    still_to_stop = false;
    leaks_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("soak: leak check in the broker: %s\n", leaks_ok ? "no leaks" : "LEAKS (report follows)");
    if (!leaks_ok) std::fputs(read_all(scratch + "/err").c_str(), stdout);
  }
  // The broker, unless the leak check has ended it, and in any case its front-end, which spawn_in
  // put in the broker's process group.
  kill(-broker, SIGKILL);
  if (still_to_stop) waitpid(broker, nullptr, 0);
  // Under the sanitizer the memory is mostly its quarantine of freed blocks: only leaks count there.
  bool memory_counts = options.leak_probe.empty();
  bool announcers_small = true;
  long announcers_kib = -1;
  if (memory_counts) {
    announcers_kib = resident_kib_with_announcers(options.mock, scratch + "/announcers", announcers);
    announcers_small = announcers_kib >= 0 && announcers_kib < announcers_budget_kib;
    std::printf("soak: %zu clients announcing %u bytes and sending one: %ld KiB resident (budget %ld KiB)\n",
                announcers, max_frame_length, announcers_kib, announcers_budget_kib);
  }
  std::filesystem::remove_all(scratch);

  using kitbox::bench::figure_text, kitbox::bench::print_target;
  const std::string run = memory_counts ? "" : " (sanitizer build)";
  print_target(figure_text("lobby-mock running after %llu requests",
                           static_cast<unsigned long long>(options.requests)) +
                   run,
               survived ? "running" : "gone", "running", survived);
  print_target("unexpected answers or hang-ups" + run,
               figure_text("%llu", static_cast<unsigned long long>(unexpected)), "0", unexpected == 0);
  print_target("descriptors returned after each round" + run, clients_left ? "all" : "not all", "all",
               clients_left);
  if (memory_counts) {
    print_target(
        "resident memory at the end against the end of round 1",
        figure_text("%+.1f%%", 100.0 * double(end_kib - after_round.front()) / double(after_round.front())),
        figure_text("at most %+.1f%%", 100 * steady_growth), steady);
    print_target(figure_text("resident memory per idle connection, %zu at once", options.connections),
                 figure_text("%.0f bytes", idle_bytes),
                 figure_text("at most %zu bytes", idle_connection_budget), idle_small);
    print_target(
        figure_text("resident memory with %zu clients announcing 1 MiB and sending one byte", announcers),
        announcers_kib < 0 ? "not all clients connected" : figure_text("%ld KiB", announcers_kib),
        figure_text("under %ld KiB", announcers_budget_kib), announcers_small);
  } else if (survived) {
    print_target("leaks at the broker's exit" + run, leaks_ok ? "none" : "found", "none", leaks_ok);
  } else {
    kitbox::bench::print_unmeasured_target("leaks at the broker's exit" + run, "broker gone", "none");
  }
  std::string failures;
  if (!survived) failures += " the broker is gone;";
  if (unexpected != 0) failures += " unexpected answers or hang-ups;";
  if (!clients_left) failures += " descriptors not returned;";
  if (memory_counts && !steady) failures += " memory grew by more than 2% after the first round;";
  if (memory_counts && !idle_small) failures += " idle connections over budget;";
  if (!announcers_small) failures += " announced frames cost too much memory;";
  if (!leaks_ok) failures += " leaks;";
  std::printf("soak: %s%s\n", failures.empty() ? "PASS" : "FAIL:", failures.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace lobby::soak

int main(int argc, char **argv) {
  auto options = lobby::soak::parse(argc, argv);
  if (!options) {
    std::fputs(lobby::soak::usage, stderr);
    return 2;
  }
  try {
    return lobby::soak::run(*options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "lobby-soak: %s\n", error.what());
    return 1;
  }
}
