/*
 * Runs the built install program with a test's arguments and inspects the files it leaves, using
 * lstat so that a symbolic link is reported as itself and not as its target.
 */
#include "install-runner.h"

#include <gtest/gtest.h>

namespace install_test {

run_result run_install(const std::vector<std::string> &args, const std::string &cwd,
                       run_options options) {
  std::vector<std::string> argv{INSTALL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  // A directory already set in the options wins over cwd.
  if (options.cwd.empty()) options.cwd = cwd;
  // Messages are compared in the untranslated "C" form unless a test asks for another locale.
  options.env.insert(options.env.begin(), "LC_ALL=C");
  return kitbox::testing::run_program(argv, options);
}

struct stat status_of(const std::string &path) {
  struct stat status {};
  // A missing path fails the test but still returns, with the zeroed status.
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path << " is missing";
  return status;
}

bool exists(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

mode_t permissions_of(const std::string &path) { return status_of(path).st_mode & 07777; }

std::string usage_hint() {
  return std::string("Try '") + INSTALL_PROGRAM + " --help' for more information.\n";
}

}  // namespace install_test
