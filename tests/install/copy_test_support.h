// Running library calls of the installer in a child process with captured output, for the copy
// and backup tests.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "install/copy_options.h"

namespace install_copy_test {

struct captured {
  int status = -1;  // exit status, or -1 after a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct child_setup {
  std::string cwd;  // working directory of the child (empty: unchanged)
  bool as_nobody = false;
};

// Runs fn in a forked child with standard output and error captured; the child exits with fn's
// result after flushing standard output.
captured run_captured(const std::function<int()> &fn, const child_setup &setup = {});

// One diagnostic line as error() prints it in this test program.
std::string diagnostic(const std::string &message);

struct stat status_of(const std::string &path);  // lstat; fails the test on error

}  // namespace install_copy_test
