// One complete run of the test program (fork, exec, evaluate, exit, wait) for a short and a
// 200-word expression, each alternated with a run of a program that only exits (the floor), so
// that both see the same machine load; in the "C" locale and in a UTF-8 locale, whose start-up
// also loads the locale's data files. Prints each run's cost relative to the floor.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the program once and returns how long that took, or a negative value when it failed.
double timed_run(std::vector<char *> &argv, std::vector<char *> &envp) {
  double start = now_seconds();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  double elapsed = now_seconds() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void run_against_floor(benchmark::State &state, std::vector<std::string> words,
                       std::vector<std::string> environment) {
  std::vector<std::string> floor_words{EXIT_ONLY_PROGRAM};
  std::vector<char *> argv = pointers_to(words);
  std::vector<char *> floor_argv = pointers_to(floor_words);
  std::vector<char *> envp = pointers_to(environment);
  double total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    double floor = timed_run(floor_argv, envp);
    double elapsed = timed_run(argv, envp);
    if (floor < 0 || elapsed < 0) {
      state.SkipWithError("unexpected exit status");
      return;
    }
    floor_total += floor;
    total += elapsed;
    state.SetIterationTime(elapsed);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor_total / runs * 1e6;
  state.counters["ratio"] = total / floor_total;
}

// x -a x -a ... -a x -o "": 200 words after the program name, true.
std::vector<std::string> long_expression() {
  std::vector<std::string> words{TEST_PROGRAM, "x"};
  while (words.size() < 199) words.insert(words.end(), {"-a", "x"});
  words.insert(words.end(), {"-o", ""});
  return words;
}

void register_benchmarks() {
  for (const char *locale : {"C", "C.UTF-8"}) {
    std::vector<std::string> environment{std::string("LC_ALL=") + locale};
    std::map<std::string, std::vector<std::string>> commands{
        {"test_short", {TEST_PROGRAM, "abc", "=", "abc"}},
        {"test_200_words", long_expression()},
    };
    for (auto &[name, words] : commands)
      benchmark::RegisterBenchmark((name + "/" + locale).c_str(), run_against_floor, words,
                                   environment)
          ->UseManualTime()
          ->MinTime(0.5)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
  }
}

// Prints the medians of the repetitions (the machine may be busy) as the closing summary.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred || run.aggregate_name != "median") continue;
      char line[160];
      std::snprintf(line, sizeof line, "%-22s %8.1f us  %.2fx the exit-only floor (%.1f us)\n",
                    run.run_name.function_name.c_str(), run.GetAdjustedRealTime() / 1000,
                    run.counters.at("ratio").value, run.counters.at("floor_us").value);
      summary_ += line;
    }
  }

  void print_summary() const {
    std::printf("\n%starget: test_short within 1.3x of the floor\n", summary_.c_str());
  }

 private:
  std::string summary_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  register_benchmarks();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
