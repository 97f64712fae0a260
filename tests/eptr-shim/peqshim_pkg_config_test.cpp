// libpeqshim as a user of an installed tree builds against it: a program compiled and linked with
// what `pkg-config --cflags --libs peqshim` says finds the library at run time without any
// search-path setting, and the directory the file names as libdir holds the installed library.
// The tree is installed under a temporary directory, and pkg-config is told so through
// PKG_CONFIG_SYSROOT_DIR, as for any staged tree.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "peq_caller_expectations.h"
#include "testing/staged_install.h"
#include "testing/process.h"

namespace {

using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::staged_install_suite;
using kitbox::testing::temp_dir;

class PeqshimPkgConfig : public staged_install_suite {
 protected:
  // pkg-config run on the staged tree's own file only.
  run_result pkg_config(const std::vector<std::string> &args) {
    std::vector<std::string> argv{PKG_CONFIG};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.env = {"PKG_CONFIG_LIBDIR=" + staged(INSTALL_FULL_LIBDIR "/pkgconfig"), "PKG_CONFIG_PATH",
                   "PKG_CONFIG_SYSROOT_DIR=" + staged_root()};
    return run_program(argv, options);
  }
};

TEST_F(PeqshimPkgConfig, LibdirHoldsTheInstalledLibrary) {
  run_result libdir = pkg_config({"--variable=libdir", "peqshim"});
  ASSERT_EQ(libdir.status, 0) << libdir.err;
  std::string directory = libdir.out.substr(0, libdir.out.find('\n'));
  EXPECT_EQ(directory, staged(PEQSHIM_FULL_DIR));
  struct stat status;
  EXPECT_EQ(stat((directory + "/libpeqshim.so").c_str(), &status), 0) << directory;
}

TEST_F(PeqshimPkgConfig, AProgramBuiltWithItsFlagsRunsWithoutASearchPath) {
  run_result flags = pkg_config({"--cflags", "--libs", "peqshim"});
  ASSERT_EQ(flags.status, 0) << flags.err;
  temp_dir work;
  std::string program = work / "peq-caller";
  // The flags as a shell would split them after $(pkg-config ...).
  run_result built = run_program({"/bin/sh", "-c", "exec \"$0\" \"$1\" -o \"$2\" $3", CXX_COMPILER,
                                  PEQ_CALLER_SOURCE, program, flags.out});
  ASSERT_EQ(built.status, 0) << "flags: " << flags.out << built.err;

  run_options options;
  options.env = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_DEBUG=bindings"};
  run_result result = run_program({program}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, peqshim_test::caller_output);
  // The operator came from the installed library, not from the build tree.
  const std::string binding =
      peqshim_test::operator_binding(staged(PEQSHIM_FULL_DIR "/libpeqshim.so"), "CXXABI_1.3.3");
  EXPECT_NE(result.err.find(binding), std::string::npos) << result.err;
}

}  // namespace
