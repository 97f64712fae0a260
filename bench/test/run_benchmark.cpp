// One complete run of the test program (fork, exec, evaluate, exit, wait) for a short and a
// 200-word expression, each alternated with runs of a program that only exits (the floor) and of
// one that only sets its locale from the environment, so that all see the same machine load; in
// the "C" locale and in a UTF-8 locale, whose set-up loads the locale's data files. Prints each
// run's cost relative to both.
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
  std::vector<std::string> exit_only_words{EXIT_ONLY_PROGRAM};
  std::vector<std::string> locale_only_words{LOCALE_ONLY_PROGRAM};
  std::vector<char *> argv = pointers_to(words);
  std::vector<char *> exit_only_argv = pointers_to(exit_only_words);
  std::vector<char *> locale_only_argv = pointers_to(locale_only_words);
  std::vector<char *> envp = pointers_to(environment);
  double total = 0;
  double exit_only_total = 0;
  double locale_only_total = 0;
  for (auto _ : state) {
    double exit_only = timed_run(exit_only_argv, envp);
    double locale_only = timed_run(locale_only_argv, envp);
    double elapsed = timed_run(argv, envp);
    if (exit_only < 0 || locale_only < 0 || elapsed < 0) {
      state.SkipWithError("unexpected exit status");
      return;
    }
    exit_only_total += exit_only;
    locale_only_total += locale_only;
    total += elapsed;
    state.SetIterationTime(elapsed);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["floor_us"] = exit_only_total / runs * 1e6;
  state.counters["ratio"] = total / exit_only_total;
  state.counters["locale_floor_us"] = locale_only_total / runs * 1e6;
  state.counters["locale_ratio"] = total / locale_only_total;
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
      benchmark::RegisterBenchmark((name + "/" + locale).c_str(), run_against_floor, words, environment)
          ->UseManualTime()
          ->MinTime(0.5)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
  }
}

// A run without a result: the library's interface before 1.8 flags a failed one, later ones say
// whether and why a run was skipped.
template <typename Run>
bool without_result(const Run &run) {
  if constexpr (requires { run.error_occurred; })
    return run.error_occurred;
  else
    return run.skipped != decltype(run.skipped){};
}

// The targets: the short run against the floor that matters in each locale (in C.UTF-8 the
// locale's set-up alone outweighs the rest of a run).
struct ratio_target {
  const char *run_name;
  const char *counter;
  const char *floor;
  double most;
};
constexpr ratio_target targets[] = {
    {"test_short/C", "ratio", "exit-only", 1.1},
    {"test_short/C.UTF-8", "locale_ratio", "locale-only", 1.05},
};

// Prints the medians of the repetitions (the machine may be busy) as the closing summary, and
// whether each target was met.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (without_result(run) || run.aggregate_name != "median") continue;
      for (const ratio_target &target : targets)
        if (run.run_name.function_name == target.run_name)
          medians_[target.run_name] = run.counters.at(target.counter).value;
      char line[200];
      std::snprintf(line, sizeof line,
                    "%-22s %7.1f us  %.2fx the exit-only floor (%.1f us), %.2fx the "
                    "locale-only floor (%.1f us)\n",
                    run.run_name.function_name.c_str(), run.GetAdjustedRealTime() / 1000,
                    run.counters.at("ratio").value, run.counters.at("floor_us").value,
                    run.counters.at("locale_ratio").value, run.counters.at("locale_floor_us").value);
      summary_ += line;
    }
  }

  void print_summary() const {
    std::printf("\n%s", summary_.c_str());
    for (const ratio_target &target : targets) {
      auto median = medians_.find(target.run_name);
      char figure[32] = "-";
      if (median != medians_.end()) std::snprintf(figure, sizeof figure, "%.2fx", median->second);
      const char *verdict = median == medians_.end()        ? "not measured"
                            : median->second <= target.most ? "met"
                                                            : "missed";
      std::printf("target: %s against the %s floor | %s | at most %.2fx | %s\n", target.run_name,
                  target.floor, figure, target.most, verdict);
    }
  }

 private:
  std::string summary_;
  std::map<std::string, double> medians_;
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
