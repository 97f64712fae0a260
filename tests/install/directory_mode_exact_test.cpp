// install -d as its user sees the modes: an existing directory ends with exactly the mode asked
// for (set-id bits the mode leaves unmentioned kept), and a directory that gets an owner or group
// is never open to others before it has them, even when the installer is killed on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::asan_options_with;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;

struct existing_case {
  mode_t before;
  const char *mode;
  mode_t after;
};

// A mode of up to four digits, or a symbolic one, mentions the sticky bit but no set-id bit a
// directory has; five digits mention every bit.
const existing_case existing_cases[] = {
    {01777, "755", 0755},         {01777, "0755", 0755},        {01777, "u=rwx,go=rx", 0755},
    {01777, "00755", 0755},       {03777, "755", 02755},        {03777, "00755", 0755},
    {01777, "1755", 01755},       {00700, "755", 0755},
};

void check_existing_directories(bool as_nobody) {
  for (const existing_case &c : existing_cases) {
    SCOPED_TRACE(std::string("-m ") + c.mode + " on a directory of mode " + std::to_string(c.before));
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    if (as_nobody) {
      ASSERT_EQ(chown((dir / "d").c_str(), nobody_uid, nobody_gid), 0);
    }
    ASSERT_EQ(chmod((dir / "d").c_str(), c.before), 0);
    ASSERT_EQ(permissions_of(dir / "d"), c.before);
    run_options options;
    options.as_nobody = as_nobody;
    run_result result = run_install({"-d", "-m", c.mode, "d"}, dir.path(), options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(permissions_of(dir / "d"), c.after);
  }
}

TEST(InstallDirectoryMode, AnExistingDirectoryGetsExactlyTheModeAsRoot) { check_existing_directories(false); }

TEST(InstallDirectoryMode, AnExistingDirectoryGetsExactlyTheModeAsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  if (std::string reason = kitbox::testing::why_nobody_cannot_run(INSTALL_PROGRAM); !reason.empty())
    GTEST_SKIP() << reason;
  check_existing_directories(true);
}

// Why strace cannot stop a program at a system call here; empty when it can.
std::string why_strace_cannot_inject() {
  run_result probe = run_program({"strace", "-qq", "-o", "/dev/null", "-e", "inject=getpid:error=EPERM", "true"});
  if (probe.status == 0) return {};
  return "strace cannot trace programs here (status " + std::to_string(probe.status) + "): " + probe.err;
}

// Options of a run under strace in cwd. The leak checker of a sanitized build cannot work in a
// traced process and would fail every run that ends normally.
run_options traced_in(const std::string &cwd) {
  run_options options;
  options.cwd = cwd;
  options.env = {asan_options_with("detect_leaks=0")};
  return options;
}

TEST(InstallDirectoryMode, KilledBeforeItsOwnerOrGroupChangeTheDirectoryIsClosedToOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  if (std::string reason = why_strace_cannot_inject(); !reason.empty()) GTEST_SKIP() << reason;
  const std::vector<std::vector<std::string>> cases = {
      {"-g", "65534", "-m", "750"},
      {"-o", "65534", "-m", "750"},
      {"-g", "65534", "-m", "2775"},
      {"-o", "65534", "-g", "65534", "-m", "777"},
  };
  const std::string changes = "chown,fchown,lchown,fchownat";
  for (const std::vector<std::string> &ids : cases) {
    for (const char *operand : {"new", "a/b/new"}) {
      std::string title;
      for (const std::string &word : ids) title += word + " ";
      SCOPED_TRACE(title + operand);
      temp_dir dir;
      std::vector<std::string> argv{"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + changes,
                                    "-e", "inject=" + changes + ":signal=KILL:when=1", INSTALL_PROGRAM, "-d"};
      argv.insert(argv.end(), ids.begin(), ids.end());
      argv.push_back(operand);
      run_result result = run_program(argv, traced_in(dir.path()));
      // strace ends as the program it traced did.
      ASSERT_EQ(result.signal, SIGKILL) << "status " << result.status << ": " << result.err;
      struct stat status = status_of(dir / operand);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      // Killed before the change: still root's, and nobody else may enter it yet.
      EXPECT_EQ(status.st_uid, 0u);
      EXPECT_EQ(status.st_gid, 0u);
      EXPECT_EQ(status.st_mode & 077, 0u) << "mode " << std::oct << (status.st_mode & 07777);
    }
  }
}

// The same, killed at each system call in turn from the directory's creation on: whenever the
// directory is there it is either still closed to group and others, or complete.
TEST(InstallDirectoryMode, KilledAtAnySystemCallTheDirectoryIsNeverOpenBeforeItIsComplete) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  if (std::string reason = why_strace_cannot_inject(); !reason.empty()) GTEST_SKIP() << reason;
  const std::vector<std::string> command{INSTALL_PROGRAM, "-d", "-g", "65534", "-m", "750", "new"};
  temp_dir traced;
  std::vector<std::string> argv{"strace", "-qq", "-o", traced / "calls"};
  argv.insert(argv.end(), command.begin(), command.end());
  run_result plain = run_program(argv, traced_in(traced.path()));
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Each call from the mkdir of the operand on, as its name and its count among its kind.
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(read_file(traced / "calls"));
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find('('));
    int count = ++seen[name];
    if (!calls.empty() || line.rfind("mkdir(\"new\"", 0) == 0) calls.emplace_back(name, count);
  }
  ASSERT_FALSE(calls.empty()) << "no mkdir of the operand among the calls";
  for (const auto &[name, count] : calls) {
    SCOPED_TRACE("killed at " + name + " number " + std::to_string(count));
    temp_dir dir;
    std::vector<std::string> killing{"strace", "-qq", "-o", "/dev/null", "-e",
                                     "inject=" + name + ":signal=KILL:when=" + std::to_string(count)};
    killing.insert(killing.end(), command.begin(), command.end());
    run_result result = run_program(killing, traced_in(dir.path()));
    struct stat status;
    if (lstat((dir / "new").c_str(), &status) != 0) continue;
    bool complete = status.st_gid == 65534 && (status.st_mode & 07777) == 0750;
    bool closed = (status.st_mode & 077) == 0;
    EXPECT_TRUE(complete || closed) << "mode " << std::oct << (status.st_mode & 07777) << std::dec << ", group "
                                    << status.st_gid << ", signal " << result.signal;
  }
}

}  // namespace
