// The strip program's surroundings: no other user can send it to another file, it makes its own
// files with the caller's file-creation mask, and nothing it made outlives a failure or a signal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// While the file is being stripped, uid 65534 renames the private directory away, puts a
// directory of its own under its name whose entry for the file is a symbolic link to a root-only
// file, and puts the real directory back once the program is done. Each step it managed is
// logged.
const char *const steered_strip =
    "#!/bin/sh\n"
    "log=\"$(dirname \"$0\")/steer.log\"\n"
    "as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"$@\"; }\n"
    "as_nobody 'cd \"$0\" && for d in .install-*; do mv \"$d\" \"$d.real\" && mkdir \"$d\" &&\n"
    "  ln -s \"$1\" \"$d/dst\"; done' \"$WW\" \"$SECRET\" && echo swapped >> \"$log\"\n"
    "printf 'stripped\\n' > \"$1\"\n"
    "as_nobody 'cd \"$0\" && for d in .install-*.real; do rm -r \"${d%.real}\" &&\n"
    "  mv \"$d\" \"${d%.real}\"; done' \"$WW\" && echo restored >> \"$log\"\n";

TEST(StripSteering, AnotherUserCannotRedirectTheProgramInAWorldWritableDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "the attack needs root as the installer and uid 65534 as the attacker";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to act as uid 65534";
  temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "ww").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "ww").c_str(), 0777), 0);  // writable by all, no sticky bit
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  write_file(dir / "bin/strip", steered_strip, 0755);
  write_file(dir / "secret", "root only\n", 0600);
  write_file(dir / "src", "unstripped\n", 0644);

  run_options options;
  options.env = {"WW=" + (dir / "ww"), "SECRET=" + (dir / "secret")};
  run_result result = run_install(
      {"-s", "--strip-program=" + (dir / "bin/strip"), "-m", "4755", "-o", "root", "src", "ww/dst"},
      dir.path(), options);
  ASSERT_EQ(read_file(dir / "bin/steer.log"), "swapped\nrestored\n") << "the attack itself failed";
  EXPECT_EQ(read_file(dir / "secret"), "root only\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "ww/dst"), "stripped\n");
  struct stat status = status_of(dir / "ww/dst");
  EXPECT_EQ(status.st_mode & 07777, 04755u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(names_under(dir / "ww"), std::set<std::string>{"dst"});
}

class StripSurroundings : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    write_file(dir / "src", "unstripped\n", 0644);
  }
  // A strip program that logs its file-creation mask, leaves a scratch file (mode 0666 before
  // the mask) in the directory it runs in, and then does what tail says.
  std::string program(const std::string &name, const std::string &tail) {
    std::string path = dir / ("bin/" + name);
    write_file(path,
               "#!/bin/sh\n"
               "umask > \"$(dirname \"$0\")/umask.log\"\n"
               "(umask 0; : > scratch.tmp; chmod 666 scratch.tmp; umask \"$(cat \"$(dirname \"$0\")/umask.log\")\"; : > own.tmp)\n" +
                   tail,
               0755);
    return path;
  }
  std::set<std::string> names_here() {
    std::set<std::string> names;
    for (const std::string &name : names_under(dir.path()))
      if (name.rfind("bin", 0) != 0) names.insert(name);
    return names;
  }
  temp_dir dir;
};

// Whatever the program made goes with the private directory when the strip fails, however it
// ends; its own files got the caller's mask.
TEST_F(StripSurroundings, FailedStripLeavesNothingAndTheProgramHasTheCallersMask) {
  struct {
    const char *name;
    const char *tail;
    mode_t umask;
  } const cases[] = {
      {"exits-1", "exit 1\n", 022},
      {"killed", "kill -9 $$\n", 027},
      {"replaces-and-fails", "mv own.tmp \"$1\"; mkdir sub; : > sub/more; exit 3\n", 077},
  };
  for (const auto &c : cases) {
    run_options options;
    options.umask = c.umask;
    run_result result = run_install({"-s", "--strip-program=" + program(c.name, c.tail), "src", "dst"},
                                    dir.path(), options);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, std::string(prefix) + "strip process terminated abnormally\n") << c.name;
    EXPECT_EQ(names_here(), std::set<std::string>{"src"}) << c.name;
    char expected[8];
    snprintf(expected, sizeof expected, "%04o\n", static_cast<unsigned>(c.umask));
    EXPECT_EQ(read_file(dir / "bin/umask.log"), expected) << c.name;
  }
}

// A signal to the installer alone, while the program runs, ends the program before the
// private directory is removed: nothing is renamed back into it later, nothing is left.
TEST_F(StripSurroundings, InterruptedInstallerEndsTheProgramFirst) {
  std::string slow = program("slow",
                             "echo $$ > \"$(dirname \"$0\")/pid\"\nsleep 1\nmv own.tmp \"$1\"\n"
                             "echo finished > \"$(dirname \"$0\")/finished\"\n");
  for (const char *signal_name : {"TERM", "INT", "HUP"}) {
    unlink((dir / "bin/pid").c_str());
    run_result result = kitbox::testing::run_program(
        {"/bin/bash", "-c",
         // Job control keeps the background installer from starting with SIGINT ignored.
         "set -m; \"$0\" -s --strip-program=\"$1\" src dst & installer=$!\n"
         "while [ ! -s bin/pid ]; do sleep 0.01; done\n"
         "kill -" + std::string(signal_name) + " $installer; wait $installer; echo \"status $?\"\n"
         "sleep 1.5; kill -0 \"$(cat bin/pid)\" 2>/dev/null && echo 'program still running'; exit 0",
         INSTALL_PROGRAM, slow},
        {.cwd = dir.path()});
    EXPECT_EQ(result.out, "status " + std::to_string(128 + (std::string(signal_name) == "TERM"  ? SIGTERM
                                                             : std::string(signal_name) == "INT" ? SIGINT
                                                                                                 : SIGHUP)) +
                              "\n")
        << signal_name;
    EXPECT_EQ(names_here(), std::set<std::string>{"src"}) << signal_name;
    // Ended, not waited for until it was done.
    EXPECT_FALSE(exists(dir / "bin/finished")) << signal_name;
  }
}

}  // namespace
