// -s with stand-in strip programs: the argument they receive, failures, and the search path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// A strip program that records its arguments, and the mode and owner of the directory the file
// it was given is in, next to itself, and marks the file.
const char *const recording_strip =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/strip.log\"\n"
    "stat -c 'in %a %u' \"$(dirname \"$1\")\" >> \"$(dirname \"$0\")/strip.log\"\n"
    "printf 'stripped\\n' > \"$1\"\n";

// The name a strip program is given, "./" and the destination's last component, and the
// directory it runs in: the private directory next to the destination, of mode 0700 and the
// installer's.
std::string staged_argument(const std::string &base) {
  return "./" + base + "\nin 700 " + std::to_string(geteuid()) + "\n";
}

class Strip : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    write_file(dir / "bin/strip", recording_strip, 0755);
    write_file(dir / "bin/failing-strip", "#!/bin/sh\nexit 1\n", 0755);
    write_file(dir / "bin/killed-strip", "#!/bin/sh\nkill -9 $$\n", 0755);
    write_file(dir / "src", "unstripped\n", 0644);
  }
  // The log, with the random part of staged names shown as X.
  std::string log() {
    std::string text = exists(dir / "bin/strip.log") ? read_file(dir / "bin/strip.log") : "";
    return std::regex_replace(text, std::regex("\\.install-[A-Za-z0-9]{10}/"), ".install-XXXXXXXXXX/");
  }
  temp_dir dir;
};

TEST_F(Strip, NamedProgramReceivesTheDestination) {
  run_result result = run_install({"-s", "--strip-program=" + (dir / "bin/strip"), "src", "dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(log(), staged_argument("dst"));
  EXPECT_EQ(read_file(dir / "dst"), "stripped\n");
  EXPECT_EQ(permissions_of(dir / "dst"), 0755u);
  EXPECT_EQ(names_under(dir.path()), (std::set<std::string>{"bin", "bin/failing-strip", "bin/killed-strip",
                                                            "bin/strip", "bin/strip.log", "dst", "src"}));
}

TEST_F(Strip, DefaultProgramIsFoundThroughThePath) {
  run_options options;
  options.env = {"PATH=" + (dir / "bin") + ":/usr/bin:/bin"};
  run_result result = run_install({"-s", "src", "dst"}, dir.path(), options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(log(), staged_argument("dst"));
}

// The name the program is given starts with the private directory's, never with the '-' of
// the destination's.
TEST_F(Strip, NamesStartingWithADashAreNotMistakenForOptions) {
  run_result result =
      run_install({"-s", "--strip-program=" + (dir / "bin/strip"), "src", "--", "-x"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(log(), staged_argument("-x"));
  EXPECT_EQ(read_file(dir / "-x"), "stripped\n");
}

TEST_F(Strip, AbnormalEndRemovesTheFileAndFailsTheOperand) {
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  write_file(dir / "other", "other\n");
  for (const char *program : {"bin/failing-strip", "bin/killed-strip"}) {
    // With two operands, the second must still be tried after the first has failed, hence the
    // message appears twice.
    run_result result =
        run_install({"-s", "--strip-program=" + (dir / program), "-t", "t", "src", "other"}, dir.path());
    EXPECT_EQ(result.status, 1) << program;
    EXPECT_EQ(result.err, std::string(prefix) + "strip process terminated abnormally\n" + prefix +
                              "strip process terminated abnormally\n");
    EXPECT_FALSE(exists(dir / "t/src")) << program;
    EXPECT_FALSE(exists(dir / "t/other")) << program;
  }
}

// Without a backup the old destination waits aside until stripping is done, so a strip that
// fails gives it its name back instead of leaving nothing there.
TEST_F(Strip, AbnormalEndKeepsTheOldDestination) {
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (const char *program : {"bin/failing-strip", "bin/killed-strip"}) {
    write_file(dir / "t/src", "old\n", 0644);
    // Comparing inodes shows that the old file itself got its name back, not a copy with the same
    // contents.
    ino_t old_inode = status_of(dir / "t/src").st_ino;
    run_result result = run_install({"-s", "--strip-program=" + (dir / program), "src", "t"}, dir.path());
    EXPECT_EQ(result.status, 1) << program;
    EXPECT_EQ(result.err, std::string(prefix) + "strip process terminated abnormally\n") << program;
    EXPECT_EQ(read_file(dir / "t/src"), "old\n") << program;
    EXPECT_EQ(status_of(dir / "t/src").st_ino, old_inode) << program;
    EXPECT_EQ(permissions_of(dir / "t/src"), 0644u) << program;
    // No temporary name may be left beside the restored file.
    EXPECT_EQ(names_under(dir / "t"), std::set<std::string>{"src"}) << program;
  }
}

// Leading directories made for absolute names leave the working directory where it was, so a
// strip program named relative to it is still found.
TEST_F(Strip, LeadingDirectoriesKeepTheWorkingDirectoryForTheStripProgram) {
  run_result result =
      run_install({"-D", "-s", "--strip-program=./bin/strip", dir / "src", dir / "sd/x/dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "sd/x/dst"), "stripped\n");
  EXPECT_EQ(log(), staged_argument("dst"));
}

TEST_F(Strip, MissingProgramsAreNamedWithTheSystemError) {
  run_options empty_path;
  // This directory does not exist, so the search finds no program at all.
  empty_path.env = {"PATH=" + (dir / "nothing-here")};
  run_result default_program = run_install({"-s", "src", "dst"}, dir.path(), empty_path);
  EXPECT_EQ(default_program.status, 1);
  EXPECT_EQ(default_program.err, std::string(prefix) + "cannot run 'strip': No such file or directory\n");
  EXPECT_FALSE(exists(dir / "dst"));

  // A name without a slash is searched for in PATH as well, but the message quotes it as the
  // option's value.
  run_result named =
      run_install({"-s", "--strip-program=no-such-strip", "src", "dst"}, dir.path(), empty_path);
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err,
            std::string(prefix) + "cannot run strip program 'no-such-strip': No such file or directory\n");
  EXPECT_FALSE(exists(dir / "dst"));
}

TEST_F(Strip, ProgramWithoutStripOnlyWarns) {
  run_result result = run_install({"--strip-program=" + (dir / "bin/strip"), "src", "dst"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, std::string(prefix) +
                            "WARNING: ignoring --strip-program option as -s option was not "
                            "specified\n");
  // The named program exists and would have logged a call, so the empty log shows that it was not
  // started.
  EXPECT_EQ(log(), "");
  EXPECT_EQ(read_file(dir / "dst"), "unstripped\n");
}

// Stripping rewrote the file, so -p has to stamp the source's times afterwards.
TEST_F(Strip, PreservedTimesSurviveStripping) {
  // A time well in the past: if stripping came last, the destination would carry the current time
  // instead.
  const struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  run_result result =
      run_install({"-s", "-p", "--strip-program=" + (dir / "bin/strip"), "src", "dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "dst"), "stripped\n");
  EXPECT_EQ(status_of(dir / "dst").st_mtime, 1200000000);
}

// An inherited "ignore" disposition for SIGCHLD would make the wait for the strip program fail.
TEST_F(Strip, IgnoredChildSignalIsReset) {
  // Ignored signals stay ignored across exec, which is how the program inherits the setting. While
  // SIGCHLD is ignored, ended children leave no status and waiting gives ECHILD. After -c, bash
  // takes the next arguments as $0 and $1: the install program and the strip program.
  run_result result = kitbox::testing::run_program(
      {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" -s --strip-program=\"$1\" src dst", INSTALL_PROGRAM,
       dir / "bin/strip"},
      {.cwd = dir.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "dst"), "stripped\n");
}

}  // namespace
