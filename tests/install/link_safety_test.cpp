// Symbolic links never lead the installer astray: a staging directory swapped for a link is not
// followed, a strip program's link is refused, and a destination that the source is reached
// through is the same file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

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

// In a directory others may write, the new file is made inside a private directory of the
// installer's. A writer of the shared directory who swaps that directory's name for a link
// while the new file waits there gets nothing: the link's target never receives the mode, and
// the new file still arrives whole at the destination.
TEST_F(SwappedForALink, TheStagingDirectoryIsNotFollowed) {
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  write_file(dir / "elsewhere/prog", "victim\n", 0644);
  for (const std::vector<std::string> &owner :
       std::vector<std::vector<std::string>>{{}, {"-o", "0", "-g", "0"}}) {
    std::vector<std::string> args = owner;
    args.insert(args.end(), {"-m", "4755", "prog", "shared/"});
    run_result result = run_install(args, dir.path(),
                                    with_fault_preload({"KITBOX_FAULT_SWAP=" + base + "/shared/.install-*",
                                                        "KITBOX_FAULT_SWAP_TO=" + base + "/elsewhere"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "shared/prog"), "program\n");
    EXPECT_EQ(permissions_of(dir / "shared/prog"), 04755u) << owner.size();
    EXPECT_EQ(permissions_of(dir / "elsewhere/prog"), 0644u) << owner.size();
    EXPECT_EQ(names_under(dir / "elsewhere"), std::set<std::string>{"prog"});
    bool swapped = false;
    for (const std::string &name : names_under(dir / "shared"))
      if (name.find(".moved") != std::string::npos) swapped = true;
    EXPECT_TRUE(swapped) << "the swap did not happen";
    // What the swap left: the link, and the moved directory.
    for (const std::string &name : names_under(dir / "shared")) {
      if (name == "prog" || name.find('/') != std::string::npos) continue;
      std::string path = dir / ("shared/" + name);
      ASSERT_EQ(S_ISLNK(status_of(path).st_mode) ? unlink(path.c_str()) : rmdir(path.c_str()), 0) << name;
    }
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
  EXPECT_EQ(names_under(dir / "shared"), std::set<std::string>{});

  run_result renamed = run_install(
      {"-m", "4755", "-s", "--strip-program=" + dir / "renaming-strip", "prog", "shared/"}, dir.path());
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(read_file(dir / "shared/prog"), "stripped\n");
  EXPECT_EQ(permissions_of(dir / "shared/prog"), 04755u);
}

// A special file is made by name inside the private directory: a writer of the shared directory
// who swaps that directory for a link before the times and mode are set reaches nothing through
// it, and the special file still replaces the old destination.
TEST(SpecialFileSwappedForALink, NeitherTimesNorModeFollowTheLink) {
  temp_dir dir;
  std::string base = real_path(dir.path());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const struct timespec fifo_times[2] = {{1100000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "fifo").c_str(), fifo_times, 0), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  write_file(dir / "elsewhere/fifo", "victim\n", 0644);
  time_t victim_time = status_of(dir / "elsewhere/fifo").st_mtime;
  for (bool old_destination : {false, true}) {
    temp_dir shared_parent;
    std::string shared = real_path(shared_parent.path()) + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    if (old_destination) write_file(shared + "/fifo", "old\n", 0640);
    run_result result = run_install({"-p", "-m", "0755", "fifo", shared + "/"}, dir.path(),
                                    with_fault_preload({"KITBOX_FAULT_SWAP=" + shared + "/.install-*",
                                                        "KITBOX_FAULT_SWAP_TO=" + base + "/elsewhere"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(permissions_of(dir / "elsewhere/fifo"), 0644u) << old_destination;
    EXPECT_EQ(status_of(dir / "elsewhere/fifo").st_mtime, victim_time) << old_destination;
    struct stat installed = status_of(shared + "/fifo");
    EXPECT_TRUE(S_ISFIFO(installed.st_mode)) << old_destination;
    EXPECT_EQ(installed.st_mode & 07777, 0755u) << old_destination;
    EXPECT_EQ(installed.st_mtime, 1100000000) << old_destination;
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
