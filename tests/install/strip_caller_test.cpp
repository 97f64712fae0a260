// -s as a caller meets it: a signal the caller ignores stays ignored while the strip program
// runs, and the scratch files a strip program leaves beside its file leave nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

class StripCaller : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    write_file(dir / "src", "unstripped\n", 0644);
  }
  temp_dir dir;
};

// A strip program that sends SIGNAL to the installer, then does its work, unless it is to stop
// there (so that nothing it writes races with the installer's removal of its staging area).
const char *const signalling_strip =
    "#!/bin/sh\n"
    "kill -s \"$SIGNAL\" \"$PPID\"\n"
    "[ -z \"$STOP_AFTER_SIGNAL\" ] || exit 0\n"
    "printf 'stripped\\n' > \"$1\"\n";

// The disposition of a signal in this process, and so in the programs it starts, for as long as
// it lives: the installer then starts with it whatever this test inherited.
class signal_disposition {
 public:
  signal_disposition(int number, void (*handler)(int)) : number_(number) {
    struct sigaction wanted = {};
    wanted.sa_handler = handler;
    sigaction(number, &wanted, &saved_);
  }
  ~signal_disposition() { sigaction(number_, &saved_, nullptr); }
  signal_disposition(const signal_disposition &) = delete;
  signal_disposition &operator=(const signal_disposition &) = delete;

 private:
  int number_;
  struct sigaction saved_;
};

TEST_F(StripCaller, ASignalTheCallerIgnoresStaysIgnoredDuringTheStrip) {
  write_file(dir / "bin/strip", signalling_strip, 0755);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    const std::string name = sigabbrev_np(signal_number);
    for (bool ignored : {true, false}) {
      SCOPED_TRACE(name + (ignored ? " ignored by the caller" : " not ignored"));
      run_options options;
      options.env = {"SIGNAL=" + name, ignored ? "STOP_AFTER_SIGNAL" : "STOP_AFTER_SIGNAL=1"};
      run_result result;
      {
        signal_disposition caller(signal_number, ignored ? SIG_IGN : SIG_DFL);
        result = run_install({"-s", "--strip-program=" + (dir / "bin/strip"), "src", "t/dst"}, dir.path(),
                             options);
      }
      if (ignored) {
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(exists(dir / "t/dst") ? read_file(dir / "t/dst") : "(missing)", "stripped\n");
        EXPECT_EQ(names_under(dir / "t"), std::set<std::string>{"dst"});
      } else {
        // The signal reaches the installer: it ends by it and installs nothing.
        EXPECT_EQ(result.signal, signal_number) << result.err;
        EXPECT_EQ(names_under(dir / "t"), std::set<std::string>{});
      }
      if (exists(dir / "t/dst")) {
        ASSERT_EQ(unlink((dir / "t/dst").c_str()), 0);
      }
    }
  }
}

// A strip program that, as real ones do, writes its output to a scratch file beside the file it
// was given, and leaves another one there.
const char *const scratch_strip =
    "#!/bin/sh\n"
    "dir=$(dirname \"$1\")\n"
    "printf 'stripped\\n' > \"$dir/strip-output.$$\"\n"
    "printf 'scratch\\n' > \"$dir/strip-scratch.$$\"\n"
    "cp \"$dir/strip-output.$$\" \"$1\"\n";

TEST_F(StripCaller, ScratchFilesOfTheStripProgramLeaveNothingBehind) {
  write_file(dir / "bin/strip", scratch_strip, 0755);
  struct form {
    const char *title;
    std::vector<std::string> args;
    std::set<std::string> left;
    const char *installed;
  };
  const form forms[] = {
      {"new file", {"src", "t/dst"}, {"dst"}, "t/dst"},
      {"replacement with a backup", {"-b", "src", "t/dst"}, {"dst", "dst~"}, "t/dst"},
      {"into a directory", {"-t", "t", "src"}, {"src"}, "t/src"},
  };
  for (const form &f : forms) {
    SCOPED_TRACE(f.title);
    if (f.left.count("dst~") != 0) write_file(dir / "t/dst", "old\n", 0644);
    std::vector<std::string> args{"-s", "--strip-program=" + (dir / "bin/strip")};
    args.insert(args.end(), f.args.begin(), f.args.end());
    run_result result = run_install(args, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(names_under(dir / "t"), f.left);
    std::string installed = dir / f.installed;
    EXPECT_EQ(exists(installed) ? read_file(installed) : "(missing)", "stripped\n");
    for (const std::string &name : names_under(dir / "t")) kitbox::testing::remove_tree(dir / ("t/" + name));
  }
}

}  // namespace
