// Special sources: recreated from what their status says, never opened, and made open to no one
// but the installer until their final owner and mode are given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::asan_options_with;
using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;

// Opening a device runs its driver; a FIFO shows an open at once, as a writer waiting on it
// gets through.
TEST(SpecialSource, FifoIsRecreatedWithoutBeingOpened) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  run_result result = run_program(
      {"/bin/bash", "-c",
       "(exec 3>fifo; echo opened > marker) & writer=$!\n"
       "\"$0\" -m 640 fifo dst; echo \"status $?\"\n"
       "sleep 0.2; [ -e marker ] && echo 'source opened'\n"
       // Lets the writer through, so that it ends.
       "exec 4<>fifo; wait $writer; exit 0",
       INSTALL_PROGRAM},
      {.cwd = dir.path()});
  EXPECT_EQ(result.out, "status 0\n") << result.err;
  struct stat status = status_of(dir / "dst");
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// The writer above may not have reached its open before the installer's: the trace of every open
// says for certain that the source never is.
TEST(SpecialSource, SourceIsNeverOpened) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  run_options untraced_leaks;
  untraced_leaks.env = {asan_options_with("detect_leaks=0")};
  run_result result = run_program({"strace", "-o", dir / "trace", "-e", "trace=open,openat,openat2",
                                   INSTALL_PROGRAM, dir / "fifo", dir / "dst"},
                                  untraced_leaks);
  ASSERT_EQ(result.status, 0) << result.err;
  std::string trace = read_file(dir / "trace");
  EXPECT_EQ(trace.find(std::string(dir / "fifo") + "\""), std::string::npos) << trace;
  EXPECT_TRUE(S_ISFIFO(status_of(dir / "dst").st_mode));
}

// The node is made with mode 0600, whatever the source's and the final permission bits.
TEST(SpecialSource, NodesAreMadePrivate) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  // The leak checker of a sanitized build cannot run under a tracer.
  run_options untraced_leaks;
  untraced_leaks.env = {asan_options_with("detect_leaks=0")};
  run_result result = run_program({"strace", "-o", dir / "trace", "-e", "trace=mknodat,mknod",
                                   INSTALL_PROGRAM, "-m", "777", dir / "fifo", dir / "dst"},
                                  untraced_leaks);
  ASSERT_EQ(result.status, 0) << result.err;
  std::string trace = read_file(dir / "trace");
  EXPECT_NE(trace.find("S_IFIFO|0600"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("S_IFIFO|0666"), std::string::npos) << trace;
  EXPECT_EQ(permissions_of(dir / "dst"), 0777u);
}

}  // namespace
