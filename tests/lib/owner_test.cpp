// Ownership of a copy: privileged changes, the narrowed mode of an existing destination, and
// the quiet fallback of an ordinary user.
#include "kitbox/copy_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fs_fixtures.h"
#include "testing/process.h"

namespace {

using kitbox::fixtures::diagnostic;
using kitbox::fixtures::isolated_as_nobody;
using kitbox::fixtures::stat_of;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Gives each test a fresh file of mode 0666, owned by root because only root gets past SetUp.
// Tests of an ordinary user start from there and drop their identity in a child.
class CopyOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    // The child running as uid 65534 needs search permission on the directory to reach the file by
    // path.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    file = dir / "f";
    write_file(file, "x", 0666);
    // Unlike creation, chmod ignores the umask, so the tests can rely on exactly 0666.
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  }
  temp_dir dir;
  std::string file;
  // The last two flags state that the process has the privileges; tests of an unprivileged copy
  // pass false for both.
  owner_copy_options root_options{false, false, false, 0, false, true, true};
};

TEST_F(CopyOwner, NewDestinationGetsOwnerAndGroup) {
  for (bool by_descriptor : {false, true}) {
    // Back to root, so the second round cannot pass on the ownership left by the first.
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    // With -1 there is no descriptor and the change has to go through the path.
    int fd = by_descriptor ? open(file.c_str(), O_RDONLY) : -1;
    EXPECT_EQ(copy_owner(root_options, file.c_str(), AT_FDCWD, file.c_str(), fd, 0644, nobody_uid, nobody_gid,
                         true, 0666),
              1);
    if (fd >= 0) close(fd);
    struct stat st = stat_of(file);
    EXPECT_EQ(st.st_uid, nobody_uid);
    EXPECT_EQ(st.st_gid, nobody_gid);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "a new file keeps its mode";
  }
}

// An existing destination loses its group and other bits before it changes hands, and copy_owner
// leaves it that way. In the first case 0666 & 0640 & 0700 gives 0600, in the last 0666 & 0400 &
// 0700 gives 0400.
TEST_F(CopyOwner, ExistingDestinationIsNarrowedToTheOwnersBitsFirst) {
  struct {
    bool preserve_mode, set_mode;
    mode_t set, src_mode, narrowed;
  } cases[] = {
      {false, true, 0640, 0755, 0600},  // the mode to set decides
      {true, false, 0640, 0755, 0600},  // the source mode decides (0666 & 0755 & 0700)
      {true, false, 0, 0400, 0400},
  };
  for (auto c : cases) {
    // The previous case left the file narrowed, while the call states 0666 as its current mode.
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    owner_copy_options o = root_options;
    o.preserve_mode = c.preserve_mode;
    o.set_mode = c.set_mode;
    o.mode = c.set;
    EXPECT_EQ(copy_owner(o, file.c_str(), AT_FDCWD, file.c_str(), -1, c.src_mode, nobody_uid, nobody_gid,
                         false, 0666),
              1);
    EXPECT_EQ(stat_of(file).st_mode & 07777, c.narrowed);
  }
}

TEST_F(CopyOwner, OrdinaryUserSetsTheGroupAloneWithoutAMessage) {
  // Owned by nobody with group root: nobody may not give the file to root, but may give it
  // its own group.
  ASSERT_EQ(chown(file.c_str(), nobody_uid, 0), 0);
  ::testing::internal::CaptureStderr();
  int status = isolated_as_nobody([&] {
    owner_copy_options o{false, false, false, 0, true, false, false};
    // An exit status cannot carry -1, so the result is shifted by 10: 9 stands for -1, 10 for 0
    // and 11 for 1.
    return copy_owner(o, file.c_str(), AT_FDCWD, file.c_str(), -1, 0644, 0, nobody_gid, true, 0666) + 10;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, 10) << "result 0 expected";
  struct stat st = stat_of(file);
  // The owner is unchanged while the group moved from 0 to nobody's, so the group was set
  // separately after the full change was refused.
  EXPECT_EQ(st.st_uid, nobody_uid);
  EXPECT_EQ(st.st_gid, nobody_gid);
}

TEST_F(CopyOwner, UnacceptableFailureIsReportedWithTheRequirePreserveResult) {
  ASSERT_EQ(chown(file.c_str(), nobody_uid, nobody_gid), 0);
  for (bool require_preserve : {false, true}) {
    ::testing::internal::CaptureStderr();
    // Claiming chown privileges that the process lacks makes EPERM unacceptable.
    int status = isolated_as_nobody([&] {
      owner_copy_options o{false, false, false, 0, require_preserve, true, true};
      // Asks for uid 0 and gid 0 on a file owned by nobody, which the kernel refuses to an
      // ordinary user.
      return copy_owner(o, file.c_str(), AT_FDCWD, file.c_str(), -1, 0644, 0, 0, true, 0666) + 10;
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              diagnostic("failed to preserve ownership for '" + file + "': Operation not permitted"));
    // The message is printed either way; require_preserve only turns the result from 0 into -1,
    // seen here as 9.
    EXPECT_EQ(status, require_preserve ? 9 : 10);
  }
}

TEST_F(CopyOwner, NarrowingFailureOfAnOrdinaryUserIsQuiet) {
  // Root's file: nobody cannot change its mode; without owner privileges that is acceptable.
  ::testing::internal::CaptureStderr();
  int status = isolated_as_nobody([&] {
    owner_copy_options o{false, false, true, 0644, false, false, false};
    // Passing false for a new destination makes copy_owner try the narrowing, here towards 0600.
    return copy_owner(o, file.c_str(), AT_FDCWD, file.c_str(), -1, 0644, nobody_uid, nobody_gid, false,
                      0666) +
           10;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, 10);
  // Still the full 0666: the refused chmod changed nothing.
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0666u);
}

}  // namespace
