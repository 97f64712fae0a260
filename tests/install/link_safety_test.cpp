// Symbolic links never lead the installer astray: a name swapped for a link before the final
// mode is refused, and a destination that the source is reached through is the same file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// The directory as the kernel names it, which is what the fault library compares with.
std::string real_path(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : path;
  free(resolved);
  return result;
}

class SwappedForALink : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a set-user-ID root program needs root";
    write_file(dir / "prog", "program\n", 0755);
    write_file(dir / "victim", "victim\n", 0644);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
  }
  temp_dir dir;
  std::string base = real_path(dir.path());
};

// Between the copy and the mode change a writer of the shared directory puts a link to another
// file in the new file's place: that file must not become a set-user-ID root program.
TEST_F(SwappedForALink, AfterTheCopyTheModeIsRefused) {
  for (const std::vector<std::string> &owner :
       std::vector<std::vector<std::string>>{{}, {"-o", "0", "-g", "0"}}) {
    unlink((dir / "shared/prog").c_str());
    std::vector<std::string> args = owner;
    args.insert(args.end(), {"-m", "4755", "prog", "shared/"});
    run_result result = run_install(args, dir.path(),
                                    with_fault_preload({"KITBOX_FAULT_SWAP=" + base + "/shared/prog",
                                                        "KITBOX_FAULT_SWAP_TO=" + base + "/victim"}));
    EXPECT_EQ(result.status, 1) << owner.size();
    EXPECT_EQ(result.err, std::string(prefix) + "'shared/prog' was replaced while being installed\n");
    EXPECT_TRUE(S_ISLNK(status_of(dir / "shared/prog").st_mode)) << "the swap did not happen";
    EXPECT_EQ(permissions_of(dir / "victim"), 0644u) << owner.size();
  }
}

// The strip program runs on the name, so what is there afterwards is checked again: a link is
// refused, while a new file the program renamed into place, as strip programs do, is taken.
TEST_F(SwappedForALink, AfterStrippingOnlyTheStripProgramsOwnFileIsTaken) {
  write_file(dir / "linking-strip", "#!/bin/sh\nrm -f \"$1\" && ln -s \"$VICTIM\" \"$1\"\n", 0755);
  write_file(dir / "renaming-strip", "#!/bin/sh\nprintf 'stripped\\n' > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n",
             0755);
  const struct timespec old_times[2] = {{1100000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "prog").c_str(), old_times, 0), 0);
  time_t victim_time = status_of(dir / "victim").st_mtime;
  run_options options;
  options.env = {"VICTIM=" + dir / "victim"};
  run_result linked =
      run_install({"-m", "4755", "-p", "-s", "--strip-program=" + dir / "linking-strip", "prog", "shared/"},
                  dir.path(), options);
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, std::string(prefix) + "'shared/prog' was replaced while being installed\n");
  EXPECT_EQ(permissions_of(dir / "victim"), 0644u);
  EXPECT_EQ(status_of(dir / "victim").st_mtime, victim_time) << "the source's times went through the link";

  ASSERT_EQ(unlink((dir / "shared/prog").c_str()), 0);
  run_result renamed = run_install(
      {"-m", "4755", "-s", "--strip-program=" + dir / "renaming-strip", "prog", "shared/"}, dir.path());
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(read_file(dir / "shared/prog"), "stripped\n");
  EXPECT_EQ(permissions_of(dir / "shared/prog"), 04755u);
}

// A special file is made by name, so a writer of the directory can put a link in its place
// before its times and mode are set: neither reaches the link's target, and an old destination
// comes back.
TEST(SpecialFileSwappedForALink, NeitherTimesNorModeFollowTheLink) {
  temp_dir dir;
  std::string base = real_path(dir.path());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const struct timespec fifo_times[2] = {{1100000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "fifo").c_str(), fifo_times, 0), 0);
  write_file(dir / "victim", "victim\n", 0644);
  time_t victim_time = status_of(dir / "victim").st_mtime;
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
  for (bool old_destination : {false, true}) {
    unlink((dir / "shared/fifo").c_str());
    if (old_destination) write_file(dir / "shared/fifo", "old\n", 0640);
    run_result result = run_install({"-p", "-m", "0755", "fifo", "shared/"}, dir.path(),
                                    with_fault_preload({"KITBOX_FAULT_SWAP=" + base + "/shared/fifo",
                                                        "KITBOX_FAULT_SWAP_TO=" + base + "/victim"}));
    EXPECT_EQ(result.status, 1) << old_destination;
    EXPECT_EQ(result.err, std::string(prefix) + "'shared/fifo' was replaced while being installed\n");
    EXPECT_EQ(permissions_of(dir / "victim"), 0644u) << old_destination;
    EXPECT_EQ(status_of(dir / "victim").st_mtime, victim_time) << old_destination;
    if (old_destination) {
      EXPECT_EQ(read_file(dir / "shared/fifo"), "old\n");
      EXPECT_EQ(permissions_of(dir / "shared/fifo"), 0640u);
      EXPECT_EQ(names_under(dir / "shared"), std::set<std::string>{"fifo"});
    } else {
      EXPECT_TRUE(S_ISLNK(status_of(dir / "shared/fifo").st_mode)) << "the swap did not happen";
    }
  }
}

struct link_case {
  const char *name;
  std::function<void(const std::string &)> prepare;
  std::string src, dst;
};

TEST(SameFileThroughLinks, IsRefusedAndNothingIsLost) {
  const link_case cases[] = {
      {"a hard link reached through a directory link",
       [](const std::string &d) {
         ASSERT_EQ(mkdir((d + "/d").c_str(), 0755), 0);
         write_file(d + "/d/x", "data\n");
         ASSERT_EQ(link((d + "/d/x").c_str(), (d + "/other").c_str()), 0);
         ASSERT_EQ(symlink("d", (d + "/ld").c_str()), 0);
       },
       "d/x", "ld/x"},
      {"a link in the source's chain",
       [](const std::string &d) {
         write_file(d + "/f", "data\n");
         ASSERT_EQ(symlink("f", (d + "/l2").c_str()), 0);
         ASSERT_EQ(symlink("l2", (d + "/l1").c_str()), 0);
       },
       "l1", "l2"},
      {"a link the source's link reaches from its directory",
       [](const std::string &d) {
         write_file(d + "/f", "data\n");
         ASSERT_EQ(symlink("f", (d + "/l3").c_str()), 0);
         ASSERT_EQ(mkdir((d + "/d").c_str(), 0755), 0);
         ASSERT_EQ(symlink("../l3", (d + "/d/l4").c_str()), 0);
       },
       "d/l4", "l3"},
      {"the source link itself",
       [](const std::string &d) {
         write_file(d + "/f", "data\n");
         ASSERT_EQ(symlink("f", (d + "/l").c_str()), 0);
       },
       "l", "l"},
  };
  for (const link_case &c : cases) {
    for (const std::vector<std::string> &backup :
         std::vector<std::vector<std::string>>{{}, {"-b"}, {"--backup=numbered"}}) {
      temp_dir dir;
      c.prepare(dir.path());
      std::set<std::string> before = names_under(dir.path());
      std::vector<std::string> args = backup;
      args.insert(args.end(), {c.src, c.dst});
      run_result result = run_install(args, dir.path());
      std::string label = std::string(c.name) + (backup.empty() ? "" : " " + backup[0]);
      EXPECT_EQ(result.status, 1) << label;
      EXPECT_EQ(result.err, std::string(prefix) + "'" + c.src + "' and '" + c.dst + "' are the same file\n")
          << label;
      EXPECT_EQ(read_file(dir / c.src), "data\n") << label;
      EXPECT_EQ(names_under(dir.path()), before) << label;
    }
  }
}

}  // namespace
