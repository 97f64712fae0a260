// Someone who can write in the destination's directory guesses the name the installer creates
// its new file under and puts a file or a symbolic link there first: the installer leaves that
// name and whatever it leads to alone, and the destination becomes a regular file of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::asan_options_with;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

struct planting {
  const char *title;
  std::vector<std::string> options;  // before the operands "src t/dst"
  bool link;                          // a symbolic link to the victim, else a file of its own
  std::set<std::string> left;         // what t holds afterwards besides the planted name
  mode_t mode;                        // of the installed file
  bool without_links = false;         // on a file system without links or files without a name
};

const planting plantings[] = {
    {"link, plain replacement", {}, true, {"dst"}, 0755},
    {"file, plain replacement", {}, false, {"dst"}, 0755},
    {"link, replacement with a backup", {"-b"}, true, {"dst", "dst~"}, 0755},
    {"file, replacement with a backup", {"-b"}, false, {"dst", "dst~"}, 0755},
    {"link, replacement with a mode", {"-m", "0640"}, true, {"dst"}, 0640},
    // There the staged file is created under its name.
    {"link, replacement without links", {}, true, {"dst"}, 0755, true},
    {"file, replacement with a backup without links", {"-b"}, false, {"dst", "dst~"}, 0755, true},
};

class PlantedStagingName : public testing::Test {
 protected:
  // Runs every planting in fresh copies of the fixture, as root or as uid 65534 in a directory
  // and with a victim of its own.
  void run_all(bool as_nobody) {
    for (const planting &p : plantings) {
      SCOPED_TRACE(p.title);
      temp_dir dir;
      // The preload writes its log here, as whichever user runs the program.
      ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
      ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
      write_file(dir / "src", "new contents\n", 0644);
      write_file(dir / "t/dst", "old contents\n", 0644);
      write_file(dir / "victim", "victim\n", 0644);
      if (as_nobody) {
        for (const char *name : {"t", "t/dst", "victim"})
          ASSERT_EQ(chown((dir / name).c_str(), nobody_uid, nobody_gid), 0) << name;
      }

      std::string planted_text = "planted\n";
      run_options options;
      options.as_nobody = as_nobody;
      options.env = {std::string("LD_PRELOAD=") + PLANT_PRELOAD + (p.without_links ? ":" FAULT_PRELOAD : ""),
                     "KITBOX_PLANT_LOG=" + (dir / "planted.log"),
                     p.link ? "KITBOX_PLANT=link:" + (dir / "victim") : "KITBOX_PLANT=file:" + planted_text};
      if (p.without_links) options.env.push_back("KITBOX_FAULT_NO_LINKS=1");
      options.env.push_back(asan_options_with("verify_asan_link_order=0"));
      std::vector<std::string> args = p.options;
      args.insert(args.end(), {"src", "t/dst"});
      run_result result = run_install(args, dir.path(), options);
      EXPECT_EQ(result.status, 0) << result.err;

      // The planting happened: without it nothing here would be tried.
      ASSERT_TRUE(exists(dir / "planted.log")) << "nothing was created under a staging name";
      std::string planted = read_file(dir / "planted.log");
      ASSERT_EQ(planted.compare(0, 9, ".install-"), 0) << planted;
      planted.pop_back();

      EXPECT_EQ(read_file(dir / "victim"), "victim\n");
      struct stat installed = status_of(dir / "t/dst");
      EXPECT_TRUE(S_ISREG(installed.st_mode)) << "the destination is not a regular file";
      EXPECT_EQ(installed.st_nlink, 1u);
      EXPECT_EQ(installed.st_uid, as_nobody ? nobody_uid : 0u);
      EXPECT_EQ(read_file(dir / "t/dst"), "new contents\n");
      EXPECT_EQ(installed.st_mode & 07777, p.mode);
      if (p.left.count("dst~") != 0) {
        EXPECT_EQ(read_file(dir / "t/dst~"), "old contents\n");
      }

      // Someone else's name stays as it was.
      std::string at = dir / ("t/" + planted);
      struct stat status = status_of(at);
      if (p.link) {
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        char target[4096];
        ssize_t length = readlink(at.c_str(), target, sizeof target);
        EXPECT_EQ(std::string(target, length > 0 ? length : 0), dir / "victim");
      } else {
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(read_file(at), planted_text);
      }
      std::set<std::string> expected = p.left;
      expected.insert(planted);
      EXPECT_EQ(names_under(dir / "t"), expected);
    }
  }
};

TEST_F(PlantedStagingName, AsRootTheVictimAndTheNameAreLeftAlone) { run_all(false); }

TEST_F(PlantedStagingName, AsAnOrdinaryUserTheVictimAndTheNameAreLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  if (std::string reason = kitbox::testing::why_nobody_cannot_run(INSTALL_PROGRAM); !reason.empty())
    GTEST_SKIP() << reason;
  if (std::string reason = kitbox::testing::why_nobody_cannot_run(PLANT_PRELOAD); !reason.empty())
    GTEST_SKIP() << reason;
  if (std::string reason = kitbox::testing::why_nobody_cannot_run(FAULT_PRELOAD); !reason.empty())
    GTEST_SKIP() << reason;
  run_all(true);
}

}  // namespace
