// An ordinary user (uid 65534) where ownership or permission changes are not allowed.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

class OrdinaryUser : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
    if (std::string reason = kitbox::testing::why_nobody_cannot_run(INSTALL_PROGRAM); !reason.empty())
      GTEST_SKIP() << reason;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    write_file(dir / "src", "payload\n", 0644);
    nobody.as_nobody = true;
  }
  temp_dir dir;
  run_options nobody;
};

TEST_F(OrdinaryUser, InstallsWithItsOwnIdentity) {
  run_result result = run_install({"src", "dst"}, dir.path(), nobody);
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat status = status_of(dir / "dst");
  EXPECT_EQ(status.st_uid, nobody_uid);
  EXPECT_EQ(status.st_gid, nobody_gid);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// The mode is not set after a failed owner change: the file keeps its private creation mode.
TEST_F(OrdinaryUser, GivingAwayAFileFailsAndInstallsNothing) {
  for (const std::vector<std::string> &ids :
       std::vector<std::vector<std::string>>{{"-o", "0"}, {"-g", "0"}}) {
    std::vector<std::string> args = ids;
    args.insert(args.end(), {"-m", "0644", "src", "dst"});
    run_result result = run_install(args, dir.path(), nobody);
    EXPECT_EQ(result.status, 1) << ids[0];
    EXPECT_EQ(result.err,
              std::string(prefix) + "cannot change ownership of 'dst': Operation not permitted\n");
    // Nothing is installed, not even a file of mode 0600.
    EXPECT_FALSE(exists(dir / "dst")) << ids[0];
    for (const std::string &name : names_under(dir.path()))
      EXPECT_EQ(name.find(".install-"), std::string::npos) << name;
  }
}

// An installation that cannot be completed, from the copy to the final owner, leaves the old
// destination as it was, also without backups, and nothing else behind.
TEST_F(OrdinaryUser, AFailedInstallationKeepsTheOldDestination) {
  write_file(dir / "secret", "root only\n", 0600);
  ASSERT_EQ(mkdir((dir / "w").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "w").c_str(), 0777), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"secret"}, "cannot open 'secret' for reading: Permission denied"},
      {{"/dev/null"}, "cannot create special file 'w/keep': Operation not permitted"},
      {{"-o", "0", "src"}, "cannot change ownership of 'w/keep': Operation not permitted"},
  };
  for (const auto &c : cases) {
    write_file(dir / "w/keep", "precious\n", 0644);
    ASSERT_EQ(chown((dir / "w/keep").c_str(), nobody_uid, nobody_gid), 0);
    std::vector<std::string> args = c.args;
    args.push_back("w/keep");
    run_result result = run_install(args, dir.path(), nobody);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.err, std::string(prefix) + c.err + "\n");
    EXPECT_EQ(read_file(dir / "w/keep"), "precious\n") << c.err;
    EXPECT_EQ(permissions_of(dir / "w/keep"), 0644u) << c.err;
    EXPECT_EQ(names_under(dir / "w"), std::set<std::string>{"keep"}) << c.err;
  }
}

TEST_F(OrdinaryUser, ChangingAnotherUsersDirectoryFails) {
  ASSERT_EQ(mkdir((dir / "owned-by-root").c_str(), 0755), 0);
  run_result result = run_install({"-d", "-m", "0700", "owned-by-root"}, dir.path(), nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(prefix) +
                            "cannot change permissions of 'owned-by-root': Operation not "
                            "permitted\n");
  EXPECT_EQ(permissions_of(dir / "owned-by-root"), 0755u);
}

TEST_F(OrdinaryUser, UnwritableTargetDirectoryFailsEachSource) {
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
  run_result result = run_install({"-t", "locked", "src", "src"}, dir.path(), nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("'locked/src': Permission denied\n"), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir / "locked/src"));
}

// The first operand takes search permission from the working directory while the walk is in its
// parent, so the way back is lost: the later relative operand fails instead of being made there.
TEST_F(OrdinaryUser, LostWayBackFailsTheLaterRelativeOperands) {
  const std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(chown(work.c_str(), nobody_uid, nobody_gid), 0);
  run_result result = run_install({"-d", "-m", "0600", "p/../../work", "x"}, work, nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(prefix) + "cannot create directory 'x': Permission denied\n");
  EXPECT_FALSE(exists(dir / "x"));
  EXPECT_EQ(permissions_of(work), 0600u);
}

// "." cannot be opened in a directory without read permission, so the directory work of the
// operands before the last relative one goes to child processes.
class UnreadableWorkingDirectory : public OrdinaryUser {
 protected:
  void SetUp() override {
    OrdinaryUser::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(chmod(work.c_str(), 0333), 0);
  }
  run_result install_directories(const std::string &shell_prefix) {
    run_options options = nobody;
    options.cwd = work;
    options.env.push_back("LC_ALL=C");
    return kitbox::testing::run_program(
        {"/bin/bash", "-c", shell_prefix + "exec \"$0\" -d p/a q/b", INSTALL_PROGRAM}, options);
  }
  std::string work = dir / "unreadable";
};

TEST_F(UnreadableWorkingDirectory, ChildProcessesDoTheWork) {
  run_result result = install_directories("");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(S_ISDIR(status_of(work + "/p/a").st_mode));
  EXPECT_TRUE(S_ISDIR(status_of(work + "/q/b").st_mode));
}

// Child exits discarded by the caller would hide the delegated operand's outcome; the program
// takes them back at start-up, so the work counts as done.
TEST_F(UnreadableWorkingDirectory, InheritedIgnoredChildSignalIsReset) {
  run_result result = install_directories("trap '' CHLD; ");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(S_ISDIR(status_of(work + "/p/a").st_mode));
  EXPECT_TRUE(S_ISDIR(status_of(work + "/q/b").st_mode));
}

// -C compares against the caller's own ids, so an ordinary user's identical copy stays put.
TEST_F(OrdinaryUser, CompareKeepsItsOwnIdenticalFile) {
  ASSERT_EQ(run_install({"src", "dst"}, dir.path(), nobody).status, 0);
  ino_t inode = status_of(dir / "dst").st_ino;
  run_result result = run_install({"-C", "src", "dst"}, dir.path(), nobody);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(status_of(dir / "dst").st_ino, inode);
}

}  // namespace
