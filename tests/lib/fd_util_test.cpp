// Descriptors above standard error and directory operands.
#include "kitbox/fd_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fs_fixtures.h"
#include "testing/process.h"

namespace {

using kitbox::fixtures::isolated;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// With descriptor 0 closed in the child, the lowest free number is 0, which a plain open would
// return. Each opener must therefore hand back a number above 2, and the child's status (10 to 15)
// tells which check failed.
TEST(OpenNonstd, NewDescriptorsAvoidClosedStandardStreams) {
  temp_dir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  int status = isolated([&] {
    close(STDIN_FILENO);
    int fd = open_nonstd((dir / "f").c_str(), O_RDONLY);
    if (fd <= STDERR_FILENO) return 10;
    if (fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) return 11;  // 0 not left open
    int at = openat_nonstd(AT_FDCWD, (dir / "new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    if (at <= STDERR_FILENO) return 12;
    struct stat st;
    // Mode 0640 survives the common umasks 022 and 027 whole, so this shows that the mode argument
    // reaches the creation.
    if (fstat(at, &st) != 0 || (st.st_mode & 0777) != 0640) return 13;
    int d = open_dir_at(AT_FDCWD, (dir / "d").c_str());
    if (d <= STDERR_FILENO) return 14;
    if (!(fcntl(d, F_GETFD) & FD_CLOEXEC)) return 15;  // kept across the move
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(OpenNonstd, FailuresKeepTheirErrno) {
  temp_dir dir;
  errno = 0;
  EXPECT_EQ(open_nonstd((dir / "missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  write_file(dir / "f", "x");
  // The operand exists as a regular file, so the failure can only come from demanding a directory.
  EXPECT_EQ(open_dir_at(AT_FDCWD, (dir / "f").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(OpendirAt, StreamAndDescriptor) {
  temp_dir dir;
  write_file(dir / "entry", "");
  int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  int fd = -1;
  DIR *stream = opendir_at(parent, ".", &fd);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(dirfd(stream), fd);
  bool seen = false;
  while (dirent *e = readdir(stream)) seen |= std::string(e->d_name) == "entry";
  EXPECT_TRUE(seen);
  // closedir also closes the descriptor behind the stream, so fd must not be closed again.
  closedir(stream);
  EXPECT_EQ(opendir_at(parent, "entry", &fd), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  close(parent);
}

TEST(OpenDirOperand, DotFormsMeanTheWorkingDirectory) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "file", "");
  int status = isolated([&] {
    // The relative names below count from sub: "../file" reaches the regular file and "..//sub/."
    // comes back to sub itself.
    if (chdir((dir / "sub").c_str()) != 0) return 1;
    for (const char *name : {".", "./", ".//./", "./.", "././/"})
      if (open_dir_operand(name) != AT_FDCWD) return 10;
    // Anything else is really opened, also ".." and names merely starting with a dot.
    struct {
      const char *name;
      int errnum;  // 0: opens
    } opened[] = {{"..", 0},        {"./..", 0},          {"../sub", 0},
                  {"..//sub/.", 0}, {".missing", ENOENT}, {"../file", ENOTDIR},
                  {"", ENOENT}};
    for (auto o : opened) {
      // Cleared for each name, so that an errno left by an earlier failure cannot satisfy the
      // comparison.
      errno = 0;
      int fd = open_dir_operand(o.name);
      if (o.errnum == 0) {
        if (fd < 0 || fd == AT_FDCWD) return 20;
        if (!(fcntl(fd, F_GETFL) & O_PATH)) return 21;
        close(fd);
      } else if (fd != -1 || errno != o.errnum) {
        // The empty name ends here too if it is taken for a dot form, since AT_FDCWD is not -1.
        return 30;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
