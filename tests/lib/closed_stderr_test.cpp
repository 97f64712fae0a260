// A utility started with standard error closed: no file it opens takes descriptor 2, where its
// diagnostics and its children's standard error would go. Watched through the real installer
// (the utility of the two that opens files) by a preloaded library that looks at descriptor 2
// at every call the program makes with a descriptor or a name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace {

using kitbox::testing::asan_options_with;
using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

struct closed_stderr_case {
  const char *title;
  std::vector<std::string> args;
  const char *made;  // what the run makes
};

const closed_stderr_case closed_stderr_cases[] = {
    {"a file to a file", {"src", "dst"}, "dst"},
    {"a replacement with a numbered backup", {"--backup=numbered", "src", "old"}, "old.~1~"},
    {"into a directory operand", {"src", "d"}, "d/src"},
    {"into a -t directory", {"-t", "d", "src"}, "d/src"},
    {"to a name inside a directory", {"src", "d/named"}, "d/named"},
    {"with its leading directories made", {"-D", "src", "n/m/dst"}, "n/m/dst"},
    {"into a -t directory made first", {"-D", "-t", "t/u", "src"}, "t/u/src"},
    {"stripped", {"-s", "--strip-program=/bin/true", "src", "stripped"}, "stripped"},
    {"stripped with a backup", {"-s", "-b", "--strip-program=/bin/true", "src", "old"}, "old~"},
    {"into a directory others may write", {"src", "shared/dst"}, "shared/dst"},
    {"a directory with its parents", {"-d", "-m", "750", "p/q/r"}, "p/q/r"},
    {"a directory given to a group", {"-d", "-g", "0", "-m", "2750", "g"}, "g"},
};

TEST(ClosedStandardError, NoFileTheInstallerOpensBecomesDescriptorTwo) {
  for (const closed_stderr_case &c : closed_stderr_cases) {
    SCOPED_TRACE(c.title);
    temp_dir dir;
    write_file(dir / "src", std::string(100000, 'x'), 0644);
    write_file(dir / "old", "old\n", 0644);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
    run_options options;
    options.cwd = dir.path();
    options.env = {"LC_ALL=C", std::string("LD_PRELOAD=") + CLOSED_STDERR_PRELOAD,
                   "KITBOX_STDERR_LOG=" + (dir / "stderr.log"),
                   // A sanitized program wants its runtime loaded first; the order does not matter here.
                   asan_options_with("verify_asan_link_order=0")};
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-", INSTALL_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result result = run_program(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat made;
    EXPECT_EQ(lstat((dir / c.made).c_str(), &made), 0) << "the run made nothing";
    std::string log;
    if (lstat((dir / "stderr.log").c_str(), &made) == 0) log = read_file(dir / "stderr.log");
    EXPECT_EQ(log, "") << "descriptor 2 was open";
  }
}

}  // namespace
