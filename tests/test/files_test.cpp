// File tests against fixtures of every kind: types, set-id and sticky bits, links, sizes,
// nanosecond time stamps, ownership and access, as root and as uid 65534.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "test_runner.h"

using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::run_options;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

// Sets both time stamps to the nanosecond. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void set_times(const std::string &path, timespec access, timespec modification) {
  timespec times[2] = {access, modification};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << strerror(errno);
}

void make_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating null into sun_path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
  // Closing the descriptor leaves the socket's name in the file system, which is what the tests
  // look at.
  close(fd);
}

// The mode is set after the contents are written, since writing to a file can clear its set-id
// bits, and chmod is not subject to the umask.
void make_file(const std::string &path, mode_t mode, std::string_view contents = "data") {
  write_file(path, contents);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Builds one entry of each kind in a fresh directory for each test, so a test may add or change
// files without affecting the next. The name "missing" is never created; tests use it for a path
// that does not exist.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory starts with mode 0700; uid 65534 has to be able to search it in the tests that
    // run as that user.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    make_file(at("regular"), 0644);
    make_file(at("empty"), 0644, "");
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    // Relative targets are resolved from the directory of the link, so no full path is needed
    // here.
    ASSERT_EQ(symlink("regular", at("link").c_str()), 0);
    ASSERT_EQ(symlink("dir", at("dir-link").c_str()), 0);
    ASSERT_EQ(symlink("missing", at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    make_socket(at("socket"));
    make_file(at("setuid"), 04755);
    make_file(at("setgid"), 02755);
    ASSERT_EQ(mkdir(at("sticky").c_str(), 0755), 0);
    // A separate chmod, because the mode given to mkdir is cut by the umask: 01777 under 022 would
    // lose the write bits of group and others.
    ASSERT_EQ(chmod(at("sticky").c_str(), 01777), 0);
    ASSERT_EQ(link(at("regular").c_str(), at("hard-link").c_str()), 0);
  }

  std::string at(std::string_view name) const { return dir / name; }

  // Removed with all fixtures when the test object is destroyed.
  temp_dir dir;
};

}  // namespace

// The type tests look through symbolic links: "dir-link" counts as a directory and "link" as a
// regular file, while "dangling" leads to nothing and is false. A missing file is a plain false
// with status 1, not an error. /dev/null serves as the character device because it needs no rights
// to create.
TEST_F(Files, Types) {
  expect_cases({
      {{"-c", "/dev/null"}, 0, ""},   {{"-c", at("regular")}, 1, ""},  {{"-b", at("regular")}, 1, ""},
      {{"-b", "/dev/null"}, 1, ""},   {{"-d", at("dir")}, 0, ""},      {{"-d", at("dir-link")}, 0, ""},
      {{"-d", at("regular")}, 1, ""}, {{"-d", at("missing")}, 1, ""},  {{"-f", at("regular")}, 0, ""},
      {{"-f", at("link")}, 0, ""},    {{"-f", at("empty")}, 0, ""},    {{"-f", at("dir")}, 1, ""},
      {{"-f", at("fifo")}, 1, ""},    {{"-f", at("dangling")}, 1, ""}, {{"-f", "/dev/null"}, 1, ""},
      {{"-p", at("fifo")}, 0, ""},    {{"-p", at("regular")}, 1, ""},  {{"-p", at("socket")}, 1, ""},
      {{"-S", at("socket")}, 0, ""},  {{"-S", at("fifo")}, 1, ""},     {{"-S", at("missing")}, 1, ""},
  });
}

TEST_F(Files, BlockDevice) {
  std::string device = at("block");
  // Creating a device node takes privileges that a plain user or a container may lack, so a
  // refusal skips the test. It stands apart from Types so that the skip costs no other case.
  if (mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
    GTEST_SKIP() << "cannot create a block device node here: " << strerror(errno);
  expect_cases({
      {{"-b", device}, 0, ""},
      {{"-c", device}, 1, ""},
      {{"-f", device}, 1, ""},
      {{"-e", device}, 0, ""},
  });
}

// Sets -e, which follows links, against -h and -L, which look at the link itself: "dangling" is
// false for the first and true for the others. A path below a regular file and an empty path are
// false as well. A hard link is just another name of the file, so -L is false for it.
TEST_F(Files, ExistenceAndLinks) {
  expect_cases({
      {{"-e", at("regular")}, 0, ""},
      {{"-e", at("dir")}, 0, ""},
      {{"-e", at("link")}, 0, ""},
      {{"-e", at("fifo")}, 0, ""},
      {{"-e", at("dangling")}, 1, ""},
      {{"-e", at("missing")}, 1, ""},
      {{"-e", at("regular") + "/below"}, 1, ""},
      {{"-e", ""}, 1, ""},
      {{"-h", at("link")}, 0, ""},
      {{"-h", at("dangling")}, 0, ""},
      {{"-h", at("dir-link")}, 0, ""},
      {{"-h", at("regular")}, 1, ""},
      {{"-h", at("dir")}, 1, ""},
      {{"-h", at("missing")}, 1, ""},
      {{"-L", at("link")}, 0, ""},
      {{"-L", at("dangling")}, 0, ""},
      {{"-L", at("regular")}, 1, ""},
      {{"-L", at("hard-link")}, 1, ""},
  });
}

// Each set-id file is also tried with the other's option, so mixing up the two bits would show.
// For -s the link counts with the size of its target, the 4 bytes of "data", and not with its own.
TEST_F(Files, ModeBitsAndSize) {
  expect_cases({
      {{"-u", at("setuid")}, 0, ""},
      {{"-u", at("setgid")}, 1, ""},
      {{"-u", at("regular")}, 1, ""},
      {{"-g", at("setgid")}, 0, ""},
      {{"-g", at("setuid")}, 1, ""},
      {{"-k", at("sticky")}, 0, ""},
      {{"-k", at("dir")}, 1, ""},
      {{"-k", at("missing")}, 1, ""},
      {{"-s", at("regular")}, 0, ""},
      {{"-s", at("link")}, 0, ""},
      {{"-s", at("empty")}, 1, ""},
      {{"-s", at("missing")}, 1, ""},
      {{"-s", at("dangling")}, 1, ""},
  });
}

// Two names are the same file when they lead to the same device and inode, so a hard link, a
// symbolic link and a path ending in "/." all match. A missing file matches nothing, not even
// itself under the same name.
TEST_F(Files, SameFile) {
  expect_cases({
      {{at("regular"), "-ef", at("hard-link")}, 0, ""},
      {{at("regular"), "-ef", at("link")}, 0, ""},
      {{at("regular"), "-ef", at("regular")}, 0, ""},
      {{at("dir"), "-ef", at("dir") + "/."}, 0, ""},
      {{at("regular"), "-ef", at("empty")}, 1, ""},
      {{at("regular"), "-ef", at("missing")}, 1, ""},
      {{at("missing"), "-ef", at("regular")}, 1, ""},
      {{at("missing"), "-ef", at("missing")}, 1, ""},
      {{at("dangling"), "-ef", at("dangling")}, 1, ""},
  });
}

TEST_F(Files, ModificationTimesToTheNanosecond) {
  make_file(at("older"), 0644);
  make_file(at("newer"), 0644);
  make_file(at("same"), 0644);
  make_file(at("later-second"), 0644);
  ASSERT_EQ(symlink("newer", at("newer-link").c_str()), 0);
  // The access time is equal everywhere, so only the modification times can decide the results.
  timespec access{1000, 0};
  set_times(at("older"), access, {1'000'000, 100});
  set_times(at("same"), access, {1'000'000, 100});
  // One nanosecond after "older" within the same second: a comparison of whole seconds would call
  // the two equal.
  set_times(at("newer"), access, {1'000'000, 101});
  // A later second with fewer nanoseconds, 0 against 101: comparing the nanoseconds without the
  // seconds first would get this pair wrong.
  set_times(at("later-second"), access, {1'000'001, 0});
  // Equal times are neither newer nor older. A file that exists is newer than one that does not,
  // and of two missing files neither is newer or older. The dangling link counts as missing.
  expect_cases({
      {{at("newer"), "-nt", at("older")}, 0, ""},
      {{at("older"), "-nt", at("newer")}, 1, ""},
      {{at("older"), "-ot", at("newer")}, 0, ""},
      {{at("newer"), "-ot", at("older")}, 1, ""},
      {{at("older"), "-nt", at("same")}, 1, ""},
      {{at("older"), "-ot", at("same")}, 1, ""},
      {{at("later-second"), "-nt", at("newer")}, 0, ""},
      {{at("newer"), "-ot", at("later-second")}, 0, ""},
      {{at("newer-link"), "-nt", at("older")}, 0, ""},
      {{at("older"), "-nt", at("missing")}, 0, ""},
      {{at("missing"), "-ot", at("older")}, 0, ""},
      {{at("missing"), "-nt", at("older")}, 1, ""},
      {{at("missing"), "-nt", at("absent")}, 1, ""},
      {{at("missing"), "-ot", at("absent")}, 1, ""},
      {{at("dangling"), "-ot", at("older")}, 0, ""},
  });
}

// -N holds when the modification time is later than the access time. At second 5000, modified at
// 11 ns and read at 10 is true, the reverse is false, and equal times are false too. In the last
// pair the access has 999,999,999 ns but the modification falls in the next second, so the seconds
// have to be compared first.
TEST_F(Files, ModifiedSinceLastRead) {
  make_file(at("modified"), 0644);
  make_file(at("read"), 0644);
  make_file(at("untouched"), 0644);
  make_file(at("modified-next-second"), 0644);
  // The access time comes first, then the modification time.
  set_times(at("modified"), {5000, 10}, {5000, 11});
  set_times(at("read"), {5000, 11}, {5000, 10});
  set_times(at("untouched"), {5000, 10}, {5000, 10});
  set_times(at("modified-next-second"), {5000, 999'999'999}, {5001, 0});
  expect_cases({
      {{"-N", at("modified")}, 0, ""},
      {{"-N", at("read")}, 1, ""},
      {{"-N", at("untouched")}, 1, ""},
      {{"-N", at("modified-next-second")}, 0, ""},
      {{"-N", at("missing")}, 1, ""},
  });
}

TEST_F(Files, OwnerAndGroupOfTheEffectiveIds) {
  // These files were just created by this process, so they carry its own ids.
  expect_cases({
      {{"-O", at("regular")}, 0, ""},
      {{"-G", at("regular")}, 0, ""},
      {{"-O", at("missing")}, 1, ""},
      {{"-G", at("missing")}, 1, ""},
  });
  // The cases above need no privileges and have already been checked when the rest is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  make_file(at("nobody-owned"), 0644);
  ASSERT_EQ(chown(at("nobody-owned").c_str(), nobody_uid, nobody_gid), 0);
  expect_cases({
      {{"-O", at("nobody-owned")}, 1, ""},
      {{"-G", at("nobody-owned")}, 1, ""},
  });
  run_options as_nobody = c_locale_options();
  as_nobody.as_nobody = true;
  // The same files with the roles exchanged: run as uid 65534, the answers turn round, which shows
  // that they follow the ids of the running program.
  expect_cases(
      {
          {{"-O", at("nobody-owned")}, 0, ""},
          {{"-G", at("nobody-owned")}, 0, ""},
          {{"-O", at("regular")}, 1, ""},
          {{"-G", at("regular")}, 1, ""},
      },
      as_nobody, program_for_nobody(dir));
}

// Adds files named after their modes, all owned by root, so that for uid 65534 the bits for others
// decide; "nobody-0700" belongs to that user, so there the owner's bits do.
class Access : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    // A skip during SetUp keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "the fixtures need root to give files away";
    for (mode_t mode : {0000, 0600, 0644, 0666, 0744, 0755}) {
      char name[16];
      // Four octal digits with leading zeros: mode 0 gives "mode-0000" and 0644 gives "mode-0644",
      // the names the cases spell out.
      std::snprintf(name, sizeof name, "mode-%04o", mode);
      make_file(at(name), mode);
    }
    make_file(at("nobody-0700"), 0700);
    ASSERT_EQ(chown(at("nobody-0700").c_str(), nobody_uid, nobody_gid), 0);
    ASSERT_EQ(mkdir(at("dir-0700").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("dir-0711").c_str(), 0711), 0);
    // The file itself is readable by everyone, so only the closed directory above it can keep
    // another user out.
    make_file(at("dir-0700") + "/inner", 0644);
  }
};

// Root may read and write whatever the mode says, but a file counts as executable for root only
// when at least one execute bit is set: 0744 passes, 0000 and 0644 do not.
TEST_F(Access, AsRoot) {
  expect_cases({
      {{"-r", at("mode-0000")}, 0, ""},
      {{"-w", at("mode-0000")}, 0, ""},
      {{"-x", at("mode-0000")}, 1, ""},
      {{"-x", at("mode-0644")}, 1, ""},
      {{"-x", at("mode-0744")}, 0, ""},
      {{"-x", at("dir-0700")}, 0, ""},
      {{"-e", at("dir-0700") + "/inner"}, 0, ""},
      {{"-r", at("missing")}, 1, ""},
      {{"-w", at("missing")}, 1, ""},
      {{"-x", at("missing")}, 1, ""},
  });
}

// The pairs differ in the bits for others: 0644 may be read and 0600 not, 0666 may be written and
// 0644 not, 0755 may be run and 0744 not. For a directory the execute bit means the right to
// search it, which 0711 gives and 0700 withholds.
TEST_F(Access, AsNobody) {
  run_options options = c_locale_options();
  options.as_nobody = true;
  expect_cases(
      {
          {{"-r", at("mode-0644")}, 0, ""},
          {{"-r", at("mode-0600")}, 1, ""},
          {{"-r", at("mode-0000")}, 1, ""},
          {{"-w", at("mode-0666")}, 0, ""},
          {{"-w", at("mode-0644")}, 1, ""},
          {{"-x", at("mode-0755")}, 0, ""},
          {{"-x", at("mode-0744")}, 1, ""},
          {{"-r", at("nobody-0700")}, 0, ""},
          {{"-w", at("nobody-0700")}, 0, ""},
          {{"-x", at("nobody-0700")}, 0, ""},
          {{"-x", at("dir-0711")}, 0, ""},
          {{"-x", at("dir-0700")}, 1, ""},
          {{"-r", at("link")}, 0, ""},
          // Nothing below a directory that cannot be searched can be examined.
          {{"-e", at("dir-0700") + "/inner"}, 1, ""},
          {{"-f", at("dir-0700") + "/inner"}, 1, ""},
          {{"-r", at("dir-0700") + "/inner"}, 1, ""},
      },
      options, program_for_nobody(dir));
}
