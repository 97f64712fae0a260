// Per-file cost of installing many small files into one directory, new and replacing the files
// of an earlier run, against the floor of a bare loop that creates the same files with open,
// write, fchmod and close, and for replacing also against a bare loop that replaces each in one
// step (made under a name of its own and renamed over it); of -C over files that are already in
// place; and the system calls per new and per replaced file, counted with strace (per new file
// also without /proc, where root can unmount it in a namespace of its own). Prints the figures and the
// ratios with their targets, then a line for each target and each figure without one. Usage:
// install-many-files-benchmark [DIRECTORY [PROGRAM]].
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/summary_line.h"

namespace {

// Both the installer's sources and the bare loop's files take this size, so the two timings move
// the same number of bytes.
constexpr std::size_t file_size = 64;

using seconds = std::chrono::duration<double>;

// Pads to six digits, so 42 gives "f000042" and names up to 999999 have equal length. The longest
// possible int still fits in the 16 bytes.
std::string file_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%06d", i);
  return name;
}

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Handles flat directories only: names that start with a dot are skipped and subdirectories are
// not entered. Errors are not reported here, but a directory that survives makes make_dir end the
// program in the next round, which uses the same three names.
void remove_dir(const std::string &path) {
  if (DIR *dir = opendir(path.c_str())) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') unlinkat(dirfd(dir), entry->d_name, 0);
    closedir(dir);
  }
  rmdir(path.c_str());
}

void make_sources(const std::string &dir, int count) {
  make_dir(dir);
  char data[file_size];
  std::memset(data, 'x', sizeof data);
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/" + file_name(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A short write counts as a failure too, so each source holds exactly file_size bytes.
    if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) {
      std::perror(path.c_str());
      std::exit(1);
    }
    close(fd);
  }
}

// The floor: what any installer has to do for each file at the least.
seconds bare_loop(const std::string &target, int count) {
  char data[file_size];
  std::memset(data, 'x', sizeof data);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string path = target + "/" + file_name(i);
    // O_EXCL makes a leftover file an error, so the loop times creation and not overwriting. The
    // mode set by fchmod afterwards does not depend on the umask, unlike the one passed to open.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data) ||
        fchmod(fd, 0644) != 0 || close(fd) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  return std::chrono::steady_clock::now() - start;
}

// The floor of replacing: each file of target made again under a name of its own and renamed over
// the old one, which the file system then has to free.
seconds bare_replace_loop(const std::string &target, int count) {
  char data[file_size];
  std::memset(data, 'y', sizeof data);
  std::string staged = target + "/.staged";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string path = target + "/" + file_name(i);
    int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data) ||
        fchmod(fd, 0644) != 0 || close(fd) != 0 || rename(staged.c_str(), path.c_str()) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  return std::chrono::steady_clock::now() - start;
}

const char *install_program = INSTALL_PROGRAM;

// One run of install with the sources given by name, from inside their directory, under the
// words of prefix (a tracer) when given.
seconds run_install(const std::string &sources, const std::string &target, int count, bool compare,
                    const std::vector<std::string> &prefix = {}) {
  std::vector<std::string> words = prefix;
  words.insert(words.end(), {install_program, "-m", "0644"});
  if (compare) words.push_back("-C");
  words.insert(words.end(), {"-t", target});
  for (int i = 0; i < count; ++i) words.push_back(file_name(i));
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(sources.c_str()) == 0) execvp(argv[0], argv.data());
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  seconds elapsed = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "install failed (status %d)\n", status);
    std::exit(1);
  }
  return elapsed;
}

double microseconds_per_file(seconds elapsed, int count) { return elapsed.count() * 1e6 / count; }

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// The system calls of one run of install as strace counts them (its child processes included),
// or -1 when strace cannot be run.
// Without /proc (without_proc: in a mount namespace of its own where it is unmounted; only for
// root) the program takes other ways.
long traced_calls(const std::string &sources, const std::string &target, int count, bool without_proc) {
  std::string report = target + ".strace";
  std::vector<std::string> prefix{"strace", "-f", "-c", "-o", report};
  if (without_proc)
    prefix.insert(prefix.begin(), {"unshare", "-m", "sh", "-c", "umount -l /proc && exec \"$@\"", "sh"});
  run_install(sources, target, count, false, prefix);
  FILE *file = std::fopen(report.c_str(), "r");
  if (file == nullptr) return -1;
  long total = -1;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    // "100.00    0.001234           2       529        12 total"
    double percent, seconds_spent;
    long per_call, calls;
    char word[16];
    if (std::sscanf(line, "%lf %lf %ld %ld %*d %15s", &percent, &seconds_spent, &per_call, &calls, word) ==
            5 ||
        std::sscanf(line, "%lf %lf %ld %ld %15s", &percent, &seconds_spent, &per_call, &calls, word) == 5) {
      if (std::strcmp(word, "total") == 0) total = calls;
    }
  }
  std::fclose(file);
  unlink(report.c_str());
  return total;
}

bool strace_available() { return system("strace -V >/dev/null 2>&1") == 0; }

struct call_counts {
  double new_file, replaced_file;
};

// Whether /proc can be taken away for one run.
bool proc_removable() {
  return geteuid() == 0 && system("unshare -m sh -c 'umount -l /proc' >/dev/null 2>&1") == 0;
}

// System calls per new and per replaced file: runs of 101 files less runs of 1, over 100.
call_counts calls_per_file(const std::string &work, bool without_proc) {
  constexpr int few = 1, many = 101;
  long totals[2][2];  // [few, many][new, replaced]
  std::string sources = work + "/traced-src";
  make_sources(sources, many);
  for (int round = 0; round < 2; ++round) {
    std::string target = work + "/traced";
    make_dir(target);
    int count = round == 0 ? few : many;
    totals[round][0] = traced_calls(sources, target, count, without_proc);
    totals[round][1] = traced_calls(sources, target, count, without_proc);
    remove_dir(target);
  }
  remove_dir(sources);
  return {static_cast<double>(totals[1][0] - totals[0][0]) / (many - few),
          static_cast<double>(totals[1][1] - totals[0][1]) / (many - few)};
}

}  // namespace

int main(int argc, char **argv) {
  std::string base = argc > 1 ? argv[1] : ".";
  if (argc > 2) install_program = argv[2];
  std::string work = base + "/install-bench.XXXXXX";
  if (!mkdtemp(work.data())) {
    std::perror(work.c_str());
    return 1;
  }
  std::printf("files of %zu bytes, in %s\n", file_size, work.c_str());
  std::printf("%-26s %12s %12s %8s\n", "", "install", "bare loop", "ratio");

  double install_cost_at[2] = {0, 0}, new_ratio[2] = {0, 0}, replace_ratio[2] = {0, 0};
  double floor_ratio[2] = {0, 0}, replace_over_floor[2] = {0, 0}, compare_ratio = 0;
  const int counts[] = {10000, 100000};
  const double new_target = 1.25, replace_target = 1.1, scaling_target = 1.2;
  for (int round = 0; round < 2; ++round) {
    int count = counts[round];
    std::string sources = work + "/src";
    std::string installed = work + "/installed";
    std::string looped = work + "/looped";
    make_sources(sources, count);
    make_dir(installed);
    make_dir(looped);
    double install_cost = microseconds_per_file(run_install(sources, installed, count, false), count);
    double loop_cost = microseconds_per_file(bare_loop(looped, count), count);
    install_cost_at[round] = install_cost;
    double ratio = new_ratio[round] = install_cost / loop_cost;
    std::printf("-t, %6d new (us/file)   %12.2f %12.2f %8.2f  (target <= %.2f: %s)\n", count, install_cost,
                loop_cost, ratio, new_target, verdict(ratio <= new_target));

    double replace_cost = microseconds_per_file(run_install(sources, installed, count, false), count);
    replace_ratio[round] = replace_cost / loop_cost;
    std::printf("-t, %6d replaced        %12.2f %12.2f %8.2f  (no target)\n", count, replace_cost, loop_cost,
                replace_ratio[round]);
    // What replacing in one step costs at the least, the old file freed for each new one.
    double floor_cost = microseconds_per_file(bare_replace_loop(looped, count), count);
    floor_ratio[round] = floor_cost / loop_cost;
    replace_over_floor[round] = replace_cost / floor_cost;
    std::printf(
        "    bare one-step replace  %12.2f %12.2f %8.2f  (install replacing is %.2f of it: target <= %.2f: "
        "%s)\n",
        floor_cost, loop_cost, floor_ratio[round], replace_over_floor[round], replace_target,
        verdict(replace_over_floor[round] <= replace_target));

    if (round == 0) {
      double compare_cost = microseconds_per_file(run_install(sources, installed, count, true), count);
      compare_ratio = compare_cost / loop_cost;
      std::printf("-C, %6d identical       %12.2f %12.2f %8.2f  (no target)\n", count, compare_cost,
                  loop_cost, compare_ratio);
    }
    remove_dir(sources);
    remove_dir(installed);
    remove_dir(looped);
  }
  double scaling = install_cost_at[1] / install_cost_at[0];
  std::printf("per-file cost at 100000 / at 10000: %.2f  (target <= %.2f: %s)\n", scaling, scaling_target,
              verdict(scaling <= scaling_target));

  using kitbox::bench::figure_text, kitbox::bench::print_figure, kitbox::bench::print_target;
  for (int round = 0; round < 2; ++round) {
    std::string files = std::to_string(counts[round]) + " files";
    print_target("-t, " + files + " new, per file against the bare loop",
                 figure_text("%.2fx", new_ratio[round]), figure_text("at most %.2fx", new_target),
                 new_ratio[round] <= new_target);
    print_figure("-t, " + files + " replaced, per file against the bare loop",
                 figure_text("%.2fx", replace_ratio[round]));
    print_figure("bare one-step replace, " + files + ", per file against the bare loop",
                 figure_text("%.2fx", floor_ratio[round]));
    print_target("-t, " + files + " replaced, per file against the bare one-step replace",
                 figure_text("%.2fx", replace_over_floor[round]), figure_text("at most %.2fx", replace_target),
                 replace_over_floor[round] <= replace_target);
  }
  print_figure("-C, " + std::to_string(counts[0]) + " identical files, per file against the bare loop",
               figure_text("%.2fx", compare_ratio));
  print_target("-t, per-file cost at 100000 files against at 10000", figure_text("%.2fx", scaling),
               figure_text("at most %.2fx", scaling_target), scaling <= scaling_target);

  const double calls_target = 9, calls_without_proc_target = 12;
  const std::string calls_name = "system calls per new file",
                    calls_bound = figure_text("at most %.0f", calls_target),
                    without_proc_name = "system calls per new file without /proc",
                    without_proc_bound = figure_text("at most %.0f", calls_without_proc_target);
  if (strace_available()) {
    call_counts calls = calls_per_file(work, false);
    std::printf("system calls per new file: %.2f  (target <= %.0f: %s)\n", calls.new_file, calls_target,
                verdict(calls.new_file <= calls_target));
    std::printf("system calls per replaced file: %.2f  (no target)\n", calls.replaced_file);
    print_target(calls_name, figure_text("%.2f", calls.new_file), calls_bound,
                 calls.new_file <= calls_target);
    print_figure("system calls per replaced file", figure_text("%.2f", calls.replaced_file));
    if (proc_removable()) {
      call_counts bare = calls_per_file(work, true);
      std::printf("system calls per new file without /proc: %.2f  (target <= %.0f: %s)\n", bare.new_file,
                  calls_without_proc_target, verdict(bare.new_file <= calls_without_proc_target));
      print_target(without_proc_name, figure_text("%.2f", bare.new_file), without_proc_bound,
                   bare.new_file <= calls_without_proc_target);
    } else {
      kitbox::bench::print_unmeasured_target(without_proc_name, "/proc cannot be unmounted here",
                                             without_proc_bound);
    }
  } else {
    std::printf("system calls per file: not counted, strace is not installed\n");
    kitbox::bench::print_unmeasured_target(calls_name, "strace not installed", calls_bound);
    kitbox::bench::print_unmeasured_target(without_proc_name, "strace not installed", without_proc_bound);
  }
  rmdir(work.c_str());
  // A missed target is in its line; the status tells only whether the run itself went through.
  return 0;
}
