// The working-directory saver: changing away and back, the open-result and option variants,
// the forking fallback when "." cannot be opened, and a failed return.
#include "kitbox/savewd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fs_fixtures.h"
#include "testing/process.h"

namespace {

using kitbox::fixtures::cwd_is;
using kitbox::fixtures::isolated;
using kitbox::fixtures::isolated_as_nobody;
using kitbox::fixtures::stat_of;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::temp_dir;

// Drives the working-directory saver through init, chdir, restore and finish, checking the saver's
// state and the real working directory as it goes. Scenarios that move run inside isolated or
// isolated_as_nobody, whose callback returns a different number at each failed check, so the
// status compared outside tells which step broke. The base fixture gives a scratch directory with
// an enterable "sub"; the derived one adds a directory that cannot be opened for reading, where
// savewd_chdir forks. The call then returns 0 in the child and -2 in the parent, and
// savewd_restore ends the child or fetches its status for the parent.
class Savewd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that run as nobody have to search through this directory to reach their own below it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  }
  temp_dir dir;
  std::string sub;
};

TEST_F(Savewd, ChangesAwayAndBack) {
  int status = isolated([&] {
    if (chdir(dir.path().c_str()) != 0) return 1;
    savewd wd;
    savewd_init(&wd);
    if (wd.state != savewd::initial || savewd_errno(&wd) != 0) return 2;
    // The second round starts from fd_saved instead of initial, so it shows that a directory
    // already saved serves for another trip.
    for (int round = 0; round < 2; round++) {
      if (savewd_chdir(&wd, "sub", 0, nullptr) != 0) return 10;
      if (wd.state != savewd::fd_post_chdir || !cwd_is(sub)) return 11;
      if (savewd_restore(&wd, 0) != 0) return 12;
      if (wd.state != savewd::fd_saved || !cwd_is(dir.path())) return 13;
    }
    savewd_finish(&wd);
    return wd.state == savewd::final_state ? 0 : 20;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Savewd, OpenResultAndSkipIfReadable) {
  int status = isolated([&] {
    if (chdir(dir.path().c_str()) != 0) return 1;
    savewd wd;
    savewd_init(&wd);
    // A slot left at -5 fails the check on result[0] below, so an unwritten result cannot pass for
    // a descriptor.
    int result[2] = {-5, -5};
    // Readable and skip-if-readable: nothing saved, no change, the descriptor handed out.
    if (savewd_chdir(&wd, "sub", savewd_chdir_skip_readable, result) != 0) return 10;
    if (wd.state != savewd::initial || !cwd_is(dir.path())) return 11;
    struct stat st;
    // Descriptors 0 to 2 are refused here: a directory handed out in a standard stream's place
    // would be hit by ordinary output.
    if (result[0] <= STDERR_FILENO || fstat(result[0], &st) != 0) return 12;
    // The working directory has not moved, so the inode is what proves that the descriptor belongs
    // to "sub".
    if (st.st_ino != stat_of(sub).st_ino) return 13;
    // The descriptor belongs to the caller once handed out; the saver is used further after it is
    // closed.
    close(result[0]);
    // Without the option the change happens and the descriptor is still handed out.
    if (savewd_chdir(&wd, "sub", 0, result) != 0 || !cwd_is(sub) || result[0] < 0) return 20;
    close(result[0]);
    if (savewd_restore(&wd, 0) != 0 || !cwd_is(dir.path())) return 21;
    // A missing directory: -1, errno and the open result tell why.
    errno = 0;
    if (savewd_chdir(&wd, "missing", 0, result) != -1 || errno != ENOENT) return 30;
    // On failure slot 0 holds -1 and slot 1 the errno value, so the reason outlives later calls
    // that change errno.
    if (result[0] != -1 || result[1] != ENOENT) return 31;
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Savewd, NoFollowRefusesASymbolicLink) {
  ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
  int status = isolated([&] {
    if (chdir(dir.path().c_str()) != 0) return 1;
    savewd wd;
    savewd_init(&wd);
    errno = 0;
    if (savewd_chdir(&wd, "link", savewd_chdir_nofollow, nullptr) != -1) return 10;
    // Opening a link without following it gives ELOOP, or ENOTDIR when a directory is demanded as
    // well, so both count as a refusal.
    if (errno != ELOOP && errno != ENOTDIR) return 11;
    if (!cwd_is(dir.path())) return 12;
    // Followed without the option.
    if (savewd_chdir(&wd, "link", 0, nullptr) != 0 || !cwd_is(sub)) return 13;
    savewd_restore(&wd, 0);
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A directory that an ordinary user may enter and write but not read: "." cannot be opened
// there, so the saver has to fork.
class UnreadableDirectory : public Savewd {
 protected:
  void SetUp() override {
    // The base part goes first because locked is a path below the directory it prepares.
    Savewd::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
    locked = dir / "locked";
    ASSERT_TRUE(kitbox::fixtures::make_unreadable_dir(locked));
    work = locked + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // The child creates an entry in work as nobody, so nobody has to own it.
    ASSERT_EQ(chown(work.c_str(), nobody_uid, nobody_gid), 0);
  }
  std::string locked, work;
};

TEST_F(UnreadableDirectory, WorkIsDoneInAChildWhoseStatusTheParentGets) {
  int status = isolated_as_nobody([&] {
    if (chdir(locked.c_str()) != 0) return 1;
    savewd wd;
    savewd_init(&wd);
    int result = savewd_chdir(&wd, "work", 0, nullptr);
    if (result == 0) {
      // The child: it is in work now and does the job, then ends with the status it gives.
      if (wd.state != savewd::forking || wd.val.child != 0) _exit(40);
      if (mkdir("made-by-child", 0755) != 0) _exit(41);
      // Ends the child with status 3, which the parent's restore returns and the callback passes
      // on to the final check.
      savewd_restore(&wd, 3);
      _exit(42);  // not reached
    }
    if (result != -2) return 10;
    if (wd.state != savewd::forking || wd.val.child <= 0) return 11;
    if (!cwd_is(locked)) return 12;  // the parent never moved
    // Further changes in the parent are skipped too.
    if (savewd_chdir(&wd, "work", 0, nullptr) != -2) return 13;
    int child_status = savewd_restore(&wd, 0);
    // After the wait the child field is -1; savewd_finish below depends on that, as it dies when a
    // child is still recorded.
    if (wd.val.child != -1) return 14;
    savewd_finish(&wd);
    return child_status;
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(stat_of(work + "/made-by-child").st_mode & S_IFMT, S_IFDIR);
}

TEST_F(UnreadableDirectory, OutputOfParentAndChildAppearsOnceAndInOrder) {
  ::testing::internal::CaptureStdout();
  int status = isolated_as_nobody([&] {
    if (chdir(locked.c_str()) != 0) return 1;
    // Unless the buffer is flushed before the fork, both processes hold this line and it comes out
    // twice.
    printf("before\n");  // still buffered: standard output is a file here
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "work", 0, nullptr) == 0) {
      printf("child\n");
      savewd_restore(&wd, 0);
    }
    // The child never gets here, as its own restore ended it. Waiting before printing "after"
    // keeps the child's line ahead of it.
    int child_status = savewd_restore(&wd, 0);
    printf("after\n");
    return child_status;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "before\nchild\nafter\n");
  EXPECT_EQ(status, 0);
}

TEST_F(UnreadableDirectory, ChildThatCannotWriteItsOutputFails) {
  int status = isolated_as_nobody([&] {
    if (chdir(locked.c_str()) != 0) return 1;
    // The short text fits the stream's buffer, so the write to the full device fails when the
    // child flushes, not at printf.
    if (!freopen("/dev/full", "w", stdout)) return 2;
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "work", 0, nullptr) == 0) {
      printf("lost\n");
      savewd_restore(&wd, 0);
    }
    // The 10 keeps the child's status apart from the setup codes 1 and 2: a child failing with 1
    // gives 11, although it passed 0 to restore.
    return savewd_restore(&wd, 0) + 10;
  });
  EXPECT_EQ(status, 11);
}

TEST_F(UnreadableDirectory, ChildKilledBySignalKillsTheParentAlike) {
  int status = isolated_as_nobody([&] {
    if (chdir(locked.c_str()) != 0) return 1;
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "work", 0, nullptr) == 0) raise(SIGUSR1);
    // The parent is expected to die here of the child's signal; reaching the return of 10 means
    // that it survived.
    savewd_restore(&wd, 0);
    return 10;
  });
  EXPECT_EQ(status, 128 + SIGUSR1);
}

TEST_F(UnreadableDirectory, KilledChildCountsAsFailureWhenTheParentSurvivesTheSignal) {
  int status = isolated_as_nobody([&] {
    if (chdir(locked.c_str()) != 0) return 1;
    // The child inherits this setting and has to restore the default before raise can kill it,
    // while the parent goes on ignoring the signal.
    signal(SIGUSR1, SIG_IGN);
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "work", 0, nullptr) == 0) {
      signal(SIGUSR1, SIG_DFL);
      raise(SIGUSR1);
      _exit(0);
    }
    // The killed child counts as status 1, giving 11. Had the signal not killed it, its _exit(0)
    // would give 10.
    return savewd_restore(&wd, 0) + 10;
  });
  EXPECT_EQ(status, 11);
}

TEST_F(UnreadableDirectory, LostChildStatusIsAnErrorNotACrash) {
  int status = isolated_as_nobody([&] {
    if (chdir(locked.c_str()) != 0) return 1;
    signal(SIGCHLD, SIG_IGN);  // children are reaped by the system, waitpid finds none
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "work", 0, nullptr) == 0) savewd_restore(&wd, 0);
    errno = 0;
    int restored = savewd_restore(&wd, 0);
    if (restored != -1 || errno != ECHILD) return 10;
    savewd_finish(&wd);  // no child is left to wait for
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Savewd, FailedReturnLeavesTheSaverInErrorState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  // nobody's own directory, made unsearchable after it was saved.
  std::string home = dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), nobody_uid, nobody_gid), 0);
  int status = isolated_as_nobody([&] {
    if (chdir(home.c_str()) != 0) return 1;
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "inner", 0, nullptr) != 0) return 10;
    // The process stands in inner, so it keeps running, but going back to home needs the search
    // permission taken away here.
    if (chmod(home.c_str(), 0) != 0) return 11;
    errno = 0;
    if (savewd_restore(&wd, 0) != -1 || errno != EACCES) return 12;
    if (wd.state != savewd::error_state || savewd_errno(&wd) != EACCES) return 13;
    errno = 0;
    // The error sticks: with errno cleared, a second restore reports the same EACCES again.
    if (savewd_restore(&wd, 0) != -1 || errno != EACCES) return 14;
    savewd_finish(&wd);
    chmod(home.c_str(), 0700);
    return 0;
  });
  // A failed check returns before the callback's own chmod, so the mode is put back here too.
  chmod(home.c_str(), 0700);
  EXPECT_EQ(status, 0);
}

TEST(SavewdInvariants, FinishingWithAChildLeftIsAProgrammingError) {
  savewd wd;
  savewd_init(&wd);
  // The state is set by hand instead of reached by a fork, so the test needs neither root nor an
  // unreadable directory.
  wd.state = savewd::forking;
  wd.val.child = 12345;
  EXPECT_DEATH(savewd_finish(&wd), "");
}

}  // namespace
