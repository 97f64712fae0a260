// Names during and after installs that meet a symbolic link or each other: the destination's
// name never goes missing, and no installer leaves a name of its own behind.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Whether the source's path goes through a symbolic-link destination is learnt without moving
// the destination: a poller never finds its name missing.
TEST(RacingNames, LinkDestinationIsNeverMissing) {
  temp_dir dir;
  write_file(dir / "src", "new\n");
  write_file(dir / "target", "old\n");
  const std::string dst = dir / "dst";
  std::atomic<bool> installing{false}, done{false};
  std::atomic<long> missing{0}, polls{0};
  std::thread poller([&] {
    struct stat status;
    while (!done) {
      if (!installing) continue;
      polls++;
      if (lstat(dst.c_str(), &status) != 0) missing++;
    }
  });
  int failed = 0;
  for (int round = 0; round < 200; round++) {
    // Back to a link in one step, so that the poller only ever sees a name.
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(rename((dir / "link").c_str(), dst.c_str()), 0);
    installing = true;
    run_result result = run_install({"src", "dst"}, dir.path());
    installing = false;
    if (result.status != 0) failed++;
  }
  done = true;
  poller.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "of " << polls.load() << " looks";
  EXPECT_EQ(read_file(dst), "new\n");
  EXPECT_EQ(read_file(dir / "target"), "old\n");
}

// Installers racing onto one name: a list of each one's exit status and its diagnostics.
std::string race(const temp_dir &dir, int racers, const std::string &options, const std::string &reset) {
  run_result result = run_program(
      {"/bin/bash", "-c",
       "n=$1; shift; opts=$1; shift; reset=$1\n"
       "for round in 1 2 3 4 5 6 7 8 9 10; do\n"
       "  eval \"$reset\"; pids=\n"
       "  for i in $(seq $n); do \"$0\" $opts src$i dst 2>>errors & pids=\"$pids $!\"; done\n"
       "  for p in $pids; do wait $p || echo \"status $?\"; done\n"
       "done\n"
       "cat errors 2>/dev/null; rm -f errors",
       INSTALL_PROGRAM, std::to_string(racers), options, reset},
      {.cwd = dir.path()});
  return result.out + result.err;
}

std::set<std::string> names_but_sources(const std::string &dir) {
  std::set<std::string> names;
  for (const std::string &name : names_under(dir))
    if (name.rfind("src", 0) != 0) names.insert(name);
  return names;
}

TEST(RacingNames, InstallersOntoALinkLeaveOneFileAndNothingElse) {
  temp_dir dir;
  for (int i = 1; i <= 8; i++) write_file(dir / ("src" + std::to_string(i)), "new " + std::to_string(i) + "\n");
  write_file(dir / "target", "old\n");
  EXPECT_EQ(race(dir, 8, "", "ln -sfn target link && mv -T link dst"), "");
  EXPECT_EQ(names_but_sources(dir.path()), (std::set<std::string>{"dst", "target"}));
  EXPECT_EQ(read_file(dir / "target"), "old\n");
  EXPECT_FALSE(S_ISLNK(status_of(dir / "dst").st_mode));
}

// A backup that is already a hard link of the destination, as an installer stopped between
// linking the backup and renaming the new file leaves it: renaming one link of the file over
// the other would do nothing, so no fresh name of the old file may stay.
TEST(RacingNames, BackupThatIsALinkOfTheDestinationLeavesNoExtraName) {
  temp_dir dir;
  write_file(dir / "src", "new\n");
  for (const char *option : {"-b", "--backup=simple", "--backup=existing"}) {
    write_file(dir / "dst", "old\n", 0644);
    unlink((dir / "dst~").c_str());
    ASSERT_EQ(link((dir / "dst").c_str(), (dir / "dst~").c_str()), 0);
    run_result result = run_install({option, "src", "dst"}, dir.path());
    ASSERT_EQ(result.status, 0) << option << result.err;
    EXPECT_EQ(names_but_sources(dir.path()), (std::set<std::string>{"dst", "dst~"})) << option;
    EXPECT_EQ(read_file(dir / "dst"), "new\n") << option;
    EXPECT_EQ(read_file(dir / "dst~"), "old\n") << option;
    EXPECT_EQ(status_of(dir / "dst~").st_nlink, 1u) << option;
  }
}

TEST(RacingNames, RacingBackupsLeaveNothingButTheFileAndItsBackup) {
  temp_dir dir;
  for (int i = 1; i <= 16; i++) write_file(dir / ("src" + std::to_string(i)), "new " + std::to_string(i) + "\n");
  EXPECT_EQ(race(dir, 16, "-b", "echo old > dst"), "");
  EXPECT_EQ(names_but_sources(dir.path()), (std::set<std::string>{"dst", "dst~"}));
}

}  // namespace
