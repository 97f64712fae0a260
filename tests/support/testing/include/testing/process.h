// Running real programs and functions in child processes from tests: captured output, exit status,
// optional input, working directory, environment and an ordinary user's identity.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kitbox::testing {

inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

struct run_options {
  std::string input{};             // written to standard input, which is then closed
  std::string cwd{};               // working directory of the child (empty: unchanged)
  std::vector<std::string> env{};  // "NAME=VALUE" sets, a bare "NAME" removes
  bool clear_env = false;          // start from an empty environment before applying env
  bool as_nobody = false;          // drop to uid/gid 65534 before exec
  std::string stdout_path{};       // send standard output to this file instead of capturing it
  bool close_stdout = false;       // start the child with descriptor 1 closed
  mode_t umask = 022;              // file-creation mask of the child
  int timeout_seconds = 60;        // the child is killed after this long
};

struct run_result {
  int status = -1;    // exit status, or -1 when the child was killed by a signal
  int signal = 0;     // terminating signal, or 0
  std::string out{};  // captured standard output
  std::string err{};  // captured standard error
};

// Runs argv[0] (searched in PATH when it holds no '/') with the given arguments, in a process group
// of its own that is killed when the program ends, so that nothing it started outlives the run.
run_result run_program(const std::vector<std::string> &argv, const run_options &options = {});

// "ASAN_OPTIONS=..." for a child's environment: this process's sanitizer options (empty in a plain
// build) followed by extra, for example "detect_leaks=0" for a program run under a tracer, where the
// leak checker cannot work, or "verify_asan_link_order=0" for one with a library preloaded.
std::string asan_options_with(const std::string &extra);

// Runs fn in a forked child; returns the child's exit status (fn's result), or 128 + signal.
int in_child(const std::function<int()> &fn);

// Like in_child, but the child first drops to uid/gid 65534 (with no supplementary groups).
int as_nobody(const std::function<int()> &fn);

// Gives up root's identity in the calling process (for use inside a forked child); false on failure.
bool drop_to_nobody();

// Why uid 65534 cannot run the program at path (for example a build tree inside a directory closed
// to others), as a reason to skip a test with; empty when it can.
std::string why_nobody_cannot_run(const std::string &path);

}  // namespace kitbox::testing
