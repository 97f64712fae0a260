// Figures for plugin-static: a 100,000-line configuration loaded by the library against the same
// file parsed by inih into a hash map of owned strings (what a program might use instead), a
// realistic 50-line configuration loaded on its own, and user_to_uid through the plug-in against a
// direct getpwnam_r of the same user. Prints the figures and a verdict on each target.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <ini.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "xlator/conf.h"
#include "xlator/log.h"
#include "xlator/plugin.h"

extern "C" {
int idmap_verbosity = 0;
// Messages are dropped, so no output through this pointer adds to the timed work.
static void ignore_log(const char *, ...) {}
xlator_log_function idmap_log_func = ignore_log;
char *xlator_conf_path = nullptr;
// Answers with a fixed domain, cut to length by snprintf, so no resolver or host setting affects
// the figures.
int nfs4_get_default_domain(char *, char *domain, size_t length) {
  snprintf(domain, length, "bench.example");
  return 0;
}
}

namespace {

using clock_type = std::chrono::steady_clock;

// Median time of f over the rounds; prepare runs untimed before each round.
template <typename Prepare, typename F>
double median_seconds(int rounds, Prepare &&prepare, F &&f) {
  // Needs at least one round, since the median is read from the vector unconditionally. An odd
  // count gives the true middle: 15 rounds pick index 7 after sorting. An even count would give
  // the upper of the two middle times.
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    auto start = clock_type::now();
    f();
    times.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <typename F>
double median_seconds(int rounds, F &&f) {
  return median_seconds(
      rounds, [] {}, f);
}

constexpr int total_lines = 100000;
constexpr int tags_per_section = 99;

// 1,000 sections of one header and 99 assignments; some values quoted, some with comments.
// A target as scripts/bench.sh collects it: a figure that must stay at or below `most`.
void print_target(const char *name, double figure, double most, const char *unit) {
  printf("target: %s | %.2f%s | at most %.2f%s | %s\n", name, figure, unit, most, unit,
         figure <= most ? "met" : "missed");
}

// Returns the size of the file in bytes and stores the number of assignments in *bindings, which
// the caller needs for its rates.
size_t write_config(const std::string &path, size_t *bindings) {
  std::string text;
  *bindings = 0;
  // The body advances line, once for the header and once per assignment. Each section takes 100
  // lines, so 100,000 lines make 1,000 sections and 99,000 bindings.
  for (int line = 0, section = 0; line < total_lines; ++section) {
    text += "[section-" + std::to_string(section) + (section % 10 == 0 ? " \"sub\"" : "") + "]\n";
    ++line;
    for (int t = 0; t < tags_per_section && line < total_lines; ++t, ++line, ++*bindings) {
      std::string tag = "option-" + std::to_string(t);
      // The test for 7 comes first, so tags 0, 35 and 70, which 5 divides too, are quoted. Of the
      // 99 tags in a section 15 are quoted, 17 carry a comment and 67 are plain.
      if (t % 7 == 0)
        text += tag + " = \"  quoted value " + std::to_string(line) + " \"\n";
      else if (t % 5 == 0)
        text += "  " + tag + " = value-" + std::to_string(line) + "   # a comment\n";
      else
        text += tag + " = value-" + std::to_string(line) + "\n";
    }
  }
  FILE *out = fopen(path.c_str(), "w");
  fwrite(text.data(), 1, text.size(), out);
  fclose(out);
  return text.size();
}

using ini_table = std::unordered_map<std::string, std::string>;

int add_to_table(void *user, const char *section, const char *name, const char *value) {
  std::string key = section;
  // The NUL keeps section and name apart: without it, section "a" with name "bc" and section "ab"
  // with name "c" would share the key "abc".
  key += '\0';
  key += name;
  (*static_cast<ini_table *>(user))[std::move(key)] = value;
  // inih takes a nonzero return as success; zero would be reported as an error on that line.
  return 1;
}

void bench_large_load(const std::string &dir) {
  std::string path = dir + "/large.conf";
  size_t bindings = 0;
  size_t size = write_config(path, &bindings);
  const int rounds = 15;
  ini_table table;
  // Swapping with a temporary frees the bucket array as well as the entries, which clear() may
  // keep. Each timed parse therefore starts from a fresh map and pays for its growth.
  double ini_time = median_seconds(
      rounds, [&] { ini_table().swap(table); },
      [&] {
        if (ini_parse(path.c_str(), add_to_table, &table) != 0) abort();
      });
  // A first load finds the table empty; a reload first discards the bindings it holds.
  double load_time = median_seconds(rounds, conf_free_all, [&] { conf_setup(path.c_str()); });
  // Nothing is freed between rounds, and the last round of the load above left its bindings in
  // place, so even the first round here is a reload.
  double reload_time = median_seconds(rounds, [&] { conf_setup(path.c_str()); });
  double mb = static_cast<double>(size) / 1e6;
  printf("load of %d lines (%.1f MB, %zu bindings):\n", total_lines, mb, bindings);
  printf("  inih into a hash map %9.3f ms  %8.0f MB/s\n", ini_time * 1e3, mb / ini_time);
  printf("  conf_setup (load)    %9.3f ms  %8.0f MB/s  %10.0f bindings/s\n", load_time * 1e3, mb / load_time,
         static_cast<double>(bindings) / load_time);
  printf("  conf_setup (reload)  %9.3f ms  %8.0f MB/s  %10.0f bindings/s\n", reload_time * 1e3,
         mb / reload_time, static_cast<double>(bindings) / reload_time);
  // Both figures are ratios of median times, so a bound of 1.0 means taking no longer than inih on
  // the same file.
  print_target("conf_setup load of 100,000 lines against inih", load_time / ini_time, 1.0, "x");
  print_target("conf_setup reload of 100,000 lines against inih", reload_time / ini_time, 1.0, "x");
  // Drops the bindings of the last reload, so the large table does not stay in memory during the
  // benchmarks that follow.
  conf_free_all();
}

// The shape of a real /etc/nfs.conf: a few sections, most lines comments, a small Static table.
void bench_small_load(const std::string &dir) {
  std::string path = dir + "/nfs.conf";
  FILE *out = fopen(path.c_str(), "w");
  fputs(
      "# This is a general configuration for the NFS daemons and tools\n#\n[general]\n"
      "pipefs-directory=/run/rpc_pipefs\n#\n[nfsrahead]\n# nfs=15000\n# nfs4=16000\n#\n"
      "[exportfs]\n# debug=0\n#\n[gssd]\nuse-gss-proxy=1\n# avoid-dns=1\n# limit-to-legacy-enctypes=0\n"
      "# context-timeout=0\n# rpc-timeout=5\n#\n[lockd]\n# port=0\n# udp-port=0\n#\n"
      "[mountd]\n# debug=0\nmanage-gids=y\n# descriptors=0\n# port=0\n# threads=1\n#\n"
      "[nfsd]\n# debug=0\nthreads=8\n# host=\n# port=0\n# grace-time=90\nvers3=y\nvers4.2=y\n"
      "rdma=n\n#\n[statd]\n# debug=0\n# port=0\n#\n[Static]\nalice@EXAMPLE.ORG = alice\n"
      "bob@EXAMPLE.ORG = bob\n\"carol\"@EXAMPLE.ORG = carol\nbackup/host.example.org@EXAMPLE.ORG = backup\n"
      "nfs/server.example.org@EXAMPLE.ORG = nobody\n",
      out);
  fclose(out);
  const int rounds = 2001;
  double load_time = median_seconds(rounds, conf_free_all, [&] { conf_setup(path.c_str()); });
  printf("load of a 50-line nfs.conf:\n");
  printf("  conf_setup (load)    %9.2f us\n", load_time * 1e6);
  print_target("conf_setup load of a 50-line nfs.conf", load_time * 1e6, 50, " us");
  conf_free_all();
}

void bench_user_to_uid(const std::string &dir) {
  std::string path = dir + "/static.conf";
  FILE *out = fopen(path.c_str(), "w");
  // The mapped name leads to root, the same user that the direct lookup below asks for, so the two
  // timings differ by the work of the plug-in and not by the account.
  fprintf(out, "[Static]\nbench-user@EXAMPLE = root\n");
  for (int i = 0; i < 200; ++i) fprintf(out, "other-%d@EXAMPLE = user%d\n", i, i);
  fclose(out);
  // RTLD_NOW resolves every undefined function at load time, so a missing one fails here with a
  // message and lazy binding adds nothing to the first timed call.
  void *handle = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", PLUGIN_PATH, dlerror());
    exit(1);
  }
  auto init = reinterpret_cast<xlator_plugin_init_function>(dlsym(handle, "libxlator_plugin_init"));
  xlator_operations *plugin = init();
  // The path and the verbosity are set before init() runs. The pointer borrows the buffer of path,
  // which lives until this function returns, so path must not be changed while the plug-in is in
  // use.
  xlator_conf_path = const_cast<char *>(path.c_str());
  idmap_verbosity = -1;
  plugin->init();

  const int calls = 20000;
  // sysconf gives -1 when the system states no size, and 16384 bytes are used then. The buffer is
  // allocated once, outside the timed loop.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  double direct = median_seconds(7, [&] {
    for (int i = 0; i < calls; ++i) {
      passwd record, *found = nullptr;
      // getpwnam_r returns 0 for an unknown user too and only leaves found null, so both checks
      // are needed to tell that the lookup succeeded.
      if (getpwnam_r("root", &record, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
        abort();
    }
  });
  // A round times 20,000 calls together, which keeps the cost of reading the clock out of the
  // result. The printed figures divide by calls; the ratio for the target needs no division, as
  // both sides made the same number.
  double mapped = median_seconds(7, [&] {
    for (int i = 0; i < calls; ++i) {
      uid_t uid;
      if (plugin->user_to_uid("bench-user@EXAMPLE", &uid) != 0) abort();
    }
  });
  printf("user_to_uid of a mapped name (%d calls):\n", calls);
  printf("  getpwnam_r     %9.3f us/call\n", direct / calls * 1e6);
  printf("  user_to_uid    %9.3f us/call\n", mapped / calls * 1e6);
  print_target("user_to_uid against getpwnam_r", mapped / direct, 1.5, "x");
}

}  // namespace

// Arguments "load" or "lookup" run only that part (for profiling).
int main(int argc, char **argv) {
  // With no argument, or any word other than these two, both parts run, since each part is skipped
  // only for the name of the other.
  std::string only = argc > 1 ? argv[1] : "";
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/plugin-static-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  log_to_syslog(0);
  if (only != "lookup") {
    bench_large_load(dir);
    bench_small_load(dir);
  }
  if (only != "load") bench_user_to_uid(dir);
  std::string cleanup = std::string("rm -rf ") + dir;
  // The exit status reflects only whether the directory was removed. A missed target shows in its
  // printed line and does not change the status.
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
