// The owners of descriptors, directory streams and malloc'd memory: what they hold is released exactly once, and
// an error path's errno survives the release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "kitbox/unique_dir.h"
#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"

namespace {

// The tests give real descriptors, directory streams and malloc'd blocks to their owners, then
// move, reset, close or release them. A descriptor is probed by its number: fcntl with F_GETFD
// fails once that number is closed. The probe has to run before anything else opens a file,
// because the system may hand the same number out again. A stream is checked through the number
// that dirfd gives for it.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Owners, DescriptorIsClosedOnceWhenItsLastOwnerGoes) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    kitbox::unique_fd first(fd);
    kitbox::unique_fd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(Owners, ReleasingKeepsTheErrnoOfTheFailureBeingReported) {
  kitbox::unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  kitbox::unique_malloc<char> memory(static_cast<char *>(malloc(16)));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(memory);
  // Set after the setup, since open and malloc may change errno themselves; only the two resets
  // run before the check.
  errno = ENOSPC;
  fd.reset();
  memory.reset();
  EXPECT_EQ(errno, ENOSPC);
}

TEST(Owners, ExplicitCloseReportsItsOutcomeAndLeavesNothingOwned) {
  kitbox::unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int raw = fd.get();
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_FALSE(is_open(raw));
  kitbox::unique_fd never_opened;
  // Cleared first, so that EBADF can only come from closing the empty owner.
  errno = 0;
  EXPECT_EQ(never_opened.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Owners, MovedMemoryIsFreedByItsNewOwnerOnly) {
  kitbox::unique_malloc<int> first(static_cast<int *>(malloc(sizeof(int))));
  *first = 7;
  kitbox::unique_malloc<int> second;
  second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(*second, 7);
  // After release the owner frees nothing, so the test has to free the block itself.
  int *raw = second.release();
  EXPECT_FALSE(second);
  free(raw);
}

TEST(Owners, DirectoryStreamIsClosedOnceKeepingErrno) {
  DIR *stream = opendir("/");
  ASSERT_NE(stream, nullptr);
  // Taken while the stream is open, because dirfd cannot be asked once closedir has run.
  int fd = dirfd(stream);
  {
    kitbox::unique_dir first(stream);
    kitbox::unique_dir second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), stream);
    EXPECT_TRUE(is_open(fd));
    // The last statement of the block, so only the two destructors run between it and the check.
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(is_open(fd));
  kitbox::unique_dir kept(opendir("/"));
  ASSERT_TRUE(kept);
  DIR *raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_EQ(closedir(raw), 0);
}

}  // namespace
