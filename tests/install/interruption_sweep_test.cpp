// One interrupting signal at each system call in turn, for the forms of installation that stage
// a file in different ways: every run leaves the complete old or the complete new file under
// the destination's name, with its own mode, and a handled signal leaves no other name behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::asan_options_with;
using kitbox::testing::read_file;
using kitbox::testing::remove_tree;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

struct sweep_form {
  const char *name;
  std::vector<std::string> args;      // before the operands "src" "dst"
  std::vector<std::string> faults;    // KITBOX_FAULT_... settings for the preloaded library
  bool backup;
  const char *new_content;
  // Neither a link nor an exchange can keep the old file while the new one takes its name, so
  // an unhandled SIGKILL there can leave the name empty (the old file under its backup name)
  // or the old file under the staged name instead of the backup's: nothing is lost then.
  bool kill_may_lose_a_name = false;
};

std::ostream &operator<<(std::ostream &out, const sweep_form &form) { return out << form.name; }

class InterruptionSweep : public testing::TestWithParam<sweep_form> {
 protected:
  void SetUp() override {
    if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
    work = dir / "work";
  }
  void prepare() {
    remove_tree(work);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(work + "/src", "new\n", 0644);
    write_file(work + "/dst", "old\n", 0644);
    write_file(dir / "strip", "#!/bin/sh\nprintf 'stripped\\n' > scratch\nmv scratch \"$1\"\n", 0755);
  }
  // strace's command line for the program with the form's arguments, its extra words first.
  std::vector<std::string> traced(const std::vector<std::string> &strace_words) {
    std::vector<std::string> argv{"strace", "-qq"};
    argv.insert(argv.end(), strace_words.begin(), strace_words.end());
    if (!GetParam().faults.empty())
      for (const std::string &setting : with_fault_preload(GetParam().faults).env) argv.insert(argv.end(), {"-E", setting});
    // The leak checker of a sanitized build cannot run under a tracer.
    argv.insert(argv.end(), {"-E", asan_options_with("verify_asan_link_order=0:detect_leaks=0")});
    argv.push_back(INSTALL_PROGRAM);
    for (const std::string &arg : GetParam().args) argv.push_back(arg == "STRIP" ? "--strip-program=" + (dir / "strip") : arg);
    argv.insert(argv.end(), {"src", "dst"});
    return argv;
  }
  // The system calls of an undisturbed run from the moment the signal handlers are in place,
  // each as its name and its number among the calls of that name.
  std::vector<std::pair<std::string, int>> calls() {
    prepare();
    run_result result = run_program(traced({"-o", dir / "trace"}), {.cwd = work});
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream trace(dir / "trace");
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> sweep;
    bool guarded = false;
    for (std::string line; std::getline(trace, line);) {
      std::size_t open = line.find('(');
      if (open == std::string::npos || line[0] == '-' || line[0] == '+') continue;
      std::string name = line.substr(0, open);
      int number = ++seen[name];
      if (guarded && name != "exit_group") sweep.emplace_back(name, number);
      if (line.rfind("rt_sigaction(SIGTERM, {", 0) == 0) guarded = true;
    }
    return sweep;
  }
  // What an interrupted run left, or an empty text when it is sound.
  std::string check(const std::string &signal_name) {
    std::string problems;
    struct stat status;
    std::string content = lstat((work + "/dst").c_str(), &status) == 0 ? read_file(work + "/dst") : "";
    if (content.empty()) {
      problems += "no destination; ";
    } else if (content == "old\n") {
      if ((status.st_mode & 07777) != 0644) problems += "old file with mode changed; ";
      // A backup stands for a replacement that happened.
      if (signal_name != std::string("KILL") && lstat((work + "/dst~").c_str(), &status) == 0)
        problems += "backup of a file that was not replaced; ";
    } else if (content == GetParam().new_content) {
      if ((status.st_mode & 07777) != 0755) problems += "new file without its mode; ";
      if (GetParam().backup && (lstat((work + "/dst~").c_str(), &status) != 0 || read_file(work + "/dst~") != "old\n"))
        problems += "new file without the backup; ";
    } else {
      problems += "destination holds '" + content + "'; ";
    }
    if (lstat((work + "/dst~").c_str(), &status) == 0 && read_file(work + "/dst~") != "old\n")
      problems += "backup is not the old file; ";
    if (!problems.empty() && signal_name == std::string("KILL") && GetParam().kill_may_lose_a_name) {
      for (const std::string &name : names_under(work))
        if (name != "src" && S_ISREG(status_of(work + "/" + name).st_mode) && read_file(work + "/" + name) == "old\n")
          return "";
      return problems + "the old file is lost";
    }
    if (signal_name != std::string("KILL")) {
      std::set<std::string> allowed{"src", "dst", "dst~"};
      for (const std::string &name : names_under(work))
        if (allowed.count(name) == 0) problems += "left " + name + "; ";
    }
    return problems;
  }
  temp_dir dir;
  std::string work;
};

TEST_P(InterruptionSweep, EverySystemCallLeavesOneCompleteFile) {
  std::vector<std::pair<std::string, int>> sweep = calls();
  ASSERT_GT(sweep.size(), 5u);
  int interrupted = 0;
  for (const char *signal_name : {"TERM", "KILL"}) {
    for (const auto &[name, number] : sweep) {
      prepare();
      run_result result = run_program(
          traced({"-o", "/dev/null", "-e", "trace=" + name,
                  "-e", "inject=" + name + ":signal=" + signal_name + ":when=" + std::to_string(number)}),
          {.cwd = work});
      if (result.status != 0) interrupted++;
      EXPECT_EQ(check(signal_name), "") << "SIG" << signal_name << " at " << name << " #" << number;
    }
  }
  // Most positions end the run; a few (the last calls before the exit) may not show it.
  EXPECT_GT(interrupted, static_cast<int>(sweep.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InterruptionSweep,
    testing::Values(sweep_form{"Plain", {}, {}, false, "new\n"},
                    sweep_form{"Backup", {"-b"}, {}, true, "new\n"},
                    sweep_form{"Strip", {"-s", "STRIP"}, {}, false, "stripped\n"},
                    sweep_form{"BackupByExchange", {"-b"}, {"KITBOX_FAULT_NO_LINKS=1"}, true, "new\n", true},
                    sweep_form{"StripBackupByExchange", {"-s", "STRIP", "-b"}, {"KITBOX_FAULT_NO_LINKS=1"}, true,
                               "stripped\n", true},
                    sweep_form{"BackupByRenames", {"-b"}, {"KITBOX_FAULT_NO_LINKS=1", "KITBOX_FAULT_NO_EXCHANGE=1"}, true,
                               "new\n", true}),
    [](const testing::TestParamInfo<sweep_form> &info) { return std::string(info.param.name); });

}  // namespace
