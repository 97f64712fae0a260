// Per-file cost of installing many small files into one directory, against the floor of a bare
// loop that creates the same files with open, write, fchmod and close; and of -C over files that
// are already in place. Prints the figures and the ratios with their targets.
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

// One run of install with the sources given by name, from inside their directory.
seconds run_install(const std::string &sources, const std::string &target, int count, bool compare) {
  std::vector<std::string> words{INSTALL_PROGRAM, "-m", "0644"};
  if (compare) words.push_back("-C");
  words.insert(words.end(), {"-t", target});
  for (int i = 0; i < count; ++i) words.push_back(file_name(i));
  // The pointers refer to the characters inside words, so they are gathered only once words is
  // complete; a later push_back could move the strings and leave them dangling.
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The names are relative, hence the change of directory. If either call fails the child leaves
    // with 127, which the parent reports as a failed install. _exit skips the flushing of stdio
    // buffers copied by fork, which would print pending output twice.
    if (chdir(sources.c_str()) == 0) execv(argv[0], argv.data());
    _exit(127);
  }
  int status;
  // The time covers fork, exec and the exit of the child, a fixed cost that weighs less per file
  // as count grows.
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

}  // namespace

int main(int argc, char **argv) {
  std::string base = argc > 1 ? argv[1] : ".";
  std::string work = base + "/install-bench.XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on work holds the real directory
  // name.
  if (!mkdtemp(work.data())) {
    std::perror(work.c_str());
    return 1;
  }
  std::printf("files of %zu bytes, in %s\n", file_size, work.c_str());
  std::printf("%-26s %12s %12s %8s\n", "", "install", "bare loop", "ratio");

  bool all_met = true;
  double install_cost_at[2] = {0, 0};
  const int counts[] = {10000, 100000};
  for (int round = 0; round < 2; ++round) {
    int count = counts[round];
    std::string sources = work + "/src";
    std::string installed = work + "/installed";
    std::string looped = work + "/looped";
    make_sources(sources, count);
    make_dir(installed);
    make_dir(looped);
    // The installer runs before the bare loop, each into its own empty directory, so neither finds
    // the other's files.
    double install_cost = microseconds_per_file(run_install(sources, installed, count, false), count);
    double loop_cost = microseconds_per_file(bare_loop(looped, count), count);
    install_cost_at[round] = install_cost;
    double ratio = install_cost / loop_cost;
    all_met = all_met && ratio <= 2.0;
    std::printf("-t, %6d files (us/file) %12.2f %12.2f %8.2f  (target <= 2.00: %s)\n", count, install_cost,
                loop_cost, ratio, verdict(ratio <= 2.0));

    // Has to follow the plain install, which left the identical files that -C compares. It runs
    // for 10000 files only and does not affect the exit status.
    if (round == 0) {
      double compare_cost = microseconds_per_file(run_install(sources, installed, count, true), count);
      std::printf("-C, %6d identical       %12.2f %12.2f %8.2f  (no target)\n", count, compare_cost,
                  loop_cost, compare_cost / loop_cost);
    }
    remove_dir(sources);
    remove_dir(installed);
    remove_dir(looped);
  }
  // Shows whether the cost per file stays flat: 10 us at 10000 files and 11 us at 100000 give
  // 1.10, which meets the target; 13 us give 1.30, which misses it.
  double scaling = install_cost_at[1] / install_cost_at[0];
  all_met = all_met && scaling <= 1.2;
  std::printf("per-file cost at 100000 / at 10000: %.2f  (target <= 1.20: %s)\n", scaling,
              verdict(scaling <= 1.2));
  rmdir(work.c_str());
  return all_met ? 0 : 1;
}
