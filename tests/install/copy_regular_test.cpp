// The regular-file copy on real files, through the copy engine as the installer runs it:
// contents of every size, holes kept by SEEK_HOLE and by zero detection, the fallback across
// file systems, cloning on a loop-mounted btrfs, the destination cases and the debug line.
#include "install/copy_regular.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/copy.h"
#include "copy_test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

using namespace install_copy_test;
using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

constexpr off_t KiB = 1024;
constexpr off_t MiB = 1024 * KiB;

// The same size and seed give the same bytes, so tests compute the expected contents again instead
// of keeping them. The bytes come from the upper half of the state because the low bits of such a
// generator repeat after short periods.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string text(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; i++) {
    state = state * 1103515245u + 12345u;
    text[i] = static_cast<char>((state >> 16) | 1);  // never a zero byte
  }
  return text;
}

// A file of the given size holding the given data runs, with holes (or written zeros)
// elsewhere.
void make_file(const std::string &path, off_t size, const std::vector<std::pair<off_t, off_t>> &data_runs,
               bool write_zeros = false) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Writing the zeros makes the file system allocate the whole length, which gives the same
  // contents as holes but none to find. The last piece is shortened to the remaining size: 4 MiB +
  // 8 KiB takes four full writes and one of 8 KiB.
  if (write_zeros) {
    std::string zeros(MiB, '\0');
    for (off_t at = 0; at < size; at += MiB)
      ASSERT_EQ(pwrite(fd, zeros.data(), std::min<off_t>(MiB, size - at), at),
                std::min<off_t>(MiB, size - at));
  }
  unsigned seed = 1;
  for (auto [offset, length] : data_runs) {
    // Each run gets its own seed, so data copied to the wrong run's place shows up as a
    // difference.
    std::string data = pattern(length, seed++);
    ASSERT_EQ(pwrite(fd, data.data(), length, offset), length);
  }
  // Extends the file to its full size when the last run ends earlier, leaving a hole at the end.
  // With no runs at all the file is one hole.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// The data runs of a file as the file system reports them.
std::vector<std::pair<off_t, off_t>> data_map(const std::string &path) {
  std::vector<std::pair<off_t, off_t>> runs;
  int fd = open(path.c_str(), O_RDONLY);
  off_t size = lseek(fd, 0, SEEK_END);
  // SEEK_DATA fails with -1 when no data follows, which ends the loop and gives an empty map for a
  // file that is only a hole. SEEK_HOLE treats the end of the file as a hole, so a run reaching
  // the end is still closed.
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
    off_t end = lseek(fd, at, SEEK_HOLE);
    runs.emplace_back(at, end - at);
    at = lseek(fd, end, SEEK_DATA);
  }
  close(fd);
  return runs;
}

struct copy_run {
  bool ok;
  captured output;
};

// copy_one of src onto dst (both relative to the working directory of the child).
copy_run copy_file(const std::string &src, const std::string &dst, copy_options options,
                   const child_setup &setup = {}) {
  // The copy runs in a child, so its messages can be captured and a changed directory or user does
  // not affect the test process. The result travels back as the exit status, 0 for success.
  captured output = run_captured(
      [&] {
        valid_options(&options);
        return copy_one(src.c_str(), {AT_FDCWD, dst.c_str(), dst.c_str()}, &options) ? 0 : 1;
      },
      setup);
  return {output.status == 0, output};
}

// What --debug printed: the line after the announcement of the copy.
std::string debug_output(const std::string &out) {
  std::size_t end_of_announcement = out.find('\n');
  return end_of_announcement == std::string::npos ? out : out.substr(end_of_announcement + 1);
}

copy_options debug_options() {
  copy_options options = install_copy_defaults();
  options.verbose = options.debug = true;
  return options;
}

// The file systems whose behaviour the debug lines below assume: in-kernel copy, no cloning.
bool copies_without_cloning(const std::string &path) {
  // A file system that can clone would report other values on the debug line. If statfs fails the
  // answer is no, and the callers then skip only the exact debug text, not the checks of the
  // contents.
  struct statfs info;
  return statfs(path.c_str(), &info) == 0 && (info.f_type == EXT4_SUPER_MAGIC || info.f_type == TMPFS_MAGIC);
}

std::string debug_line(const char *offload, const char *reflink, const char *sparse) {
  return std::string("copy offload: ") + offload + ", reflink: " + reflink + ", sparse detection: " + sparse +
         "\n";
}

TEST(CopyRegular, CopiesContentsOfEverySize) {
  temp_dir dir;
  const bool known_fs = copies_without_cloning(dir.path());
  // The sizes lie on both sides of the 256 KiB buffer: 262143 bytes go in one read and write
  // ("avoided"), 262144 already use the kernel's copy ("yes").
  for (std::size_t size : {0ul, 1ul, 511ul, 4096ul, 256ul * KiB - 1, 256ul * KiB, 300000ul, 8ul * MiB + 13}) {
    std::string src = dir / "src", dst = dir / "dst";
    write_file(src, pattern(size), 0644);
    unlink(dst.c_str());
    copy_run run = copy_file(src, dst, debug_options());
    ASSERT_TRUE(run.ok) << run.output.err;
    EXPECT_EQ(run.output.err, "");
    EXPECT_EQ(read_file(dst), pattern(size)) << size;
    // The new file is readable and writable by its owner only, although the source has mode 0644;
    // this copy does not carry the source's mode over.
    EXPECT_EQ(status_of(dst).st_mode & 07777, 0600u);
    if (known_fs) {
      // What fits in one buffer goes with one read and one write; an empty file is asked of the
      // kernel's copy, which finds nothing.
      const char *offload = size == 0 ? "unknown" : size < 256 * KiB ? "avoided" : "yes";
      EXPECT_EQ(run.output.out, "'" + src + "' -> '" + dst + "'\n" + debug_line(offload, "unsupported", "no"))
          << size;
    }
  }
}

TEST(CopyRegular, KeepsHolesFoundBySeekHole) {
  temp_dir dir;
  const struct {
    const char *name;
    off_t size;
    std::vector<std::pair<off_t, off_t>> runs;
  } cases[] = {
      {"holes between and after", 16 * MiB, {{0, 64 * KiB}, {4 * MiB, 128 * KiB}}},
      {"leading hole", 8 * MiB, {{3 * MiB, 1 * MiB}, {7 * MiB, 1 * MiB}}},
      {"only a hole", 4 * MiB, {}},
      {"data at the very end", 2 * MiB, {{2 * MiB - 4 * KiB, 4 * KiB}}},
  };
  for (const auto &c : cases) {
    std::string src = dir / "src", dst = dir / "dst";
    make_file(src, c.size, c.runs);
    unlink(dst.c_str());
    copy_run run = copy_file(src, dst, debug_options());
    ASSERT_TRUE(run.ok) << c.name << ": " << run.output.err;
    EXPECT_EQ(read_file(dst), read_file(src)) << c.name;
    struct stat from = status_of(src), to = status_of(dst);
    EXPECT_EQ(to.st_size, c.size) << c.name;
    EXPECT_LE(to.st_blocks, from.st_blocks) << c.name;
    // Equal contents would not show where the holes are, since they read as zeros. The map must
    // match run for run, so a hole that was filled or moved fails here.
    EXPECT_EQ(data_map(dst), data_map(src)) << c.name;
    EXPECT_NE(run.output.out.find("sparse detection: SEEK_HOLE\n"), std::string::npos)
        << c.name << ": " << run.output.out;
  }
}

TEST(CopyRegular, AlwaysSparseTurnsZeroRunsIntoHoles) {
  temp_dir dir;
  std::string src = dir / "src", dst = dir / "dst";
  // Written zeros (no holes), ending in zeros so that the copy must be extended at the end.
  make_file(src, 4 * MiB + 8 * KiB, {{0, 8 * KiB}, {1 * MiB + 8 * KiB, 8 * KiB + 100}}, true);
  // Confirms that the zeros really take up space. If the file system had stored them as holes, the
  // small copy below would prove nothing about zero detection.
  ASSERT_GE(status_of(src).st_blocks * 512, 4 * MiB);
  copy_options options = debug_options();
  options.sparse_mode = SPARSE_ALWAYS;
  copy_run run = copy_file(src, dst, options);
  ASSERT_TRUE(run.ok) << run.output.err;
  EXPECT_EQ(read_file(dst), read_file(src));
  struct stat to = status_of(dst);
  EXPECT_EQ(to.st_size, 4 * MiB + 8 * KiB);
  // The data is about 16 KiB in two runs, so 256 KiB leaves ample room for rounding to blocks but
  // none for a written megabyte of zeros. st_blocks counts units of 512 bytes.
  EXPECT_LE(to.st_blocks * 512, 256 * KiB) << "zero runs were written";
  if (copies_without_cloning(dir.path())) {
    EXPECT_EQ(debug_output(run.output.out), debug_line("avoided", "unsupported", "zeros"));
  }
}

TEST(CopyRegular, FallsBackToReadAndWriteAcrossFileSystems) {
  struct statfs shm;
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is not a tmpfs";
  temp_dir dir;
  struct statfs here;
  ASSERT_EQ(statfs(dir.path().c_str(), &here), 0);
  // The source lies on a tmpfs, so the destination must be on something else for the copy to cross
  // file systems at all.
  if (here.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary directory is a tmpfs as well";
  temp_dir shm_dir("/dev/shm");
  std::string src = shm_dir / "src", dst = dir / "dst";
  write_file(src, pattern(3 * MiB + 7), 0644);
  copy_run run = copy_file(src, dst, debug_options());
  ASSERT_TRUE(run.ok) << run.output.err;
  EXPECT_EQ(run.output.err, "");
  EXPECT_EQ(read_file(dst), pattern(3 * MiB + 7));
  EXPECT_EQ(debug_output(run.output.out), debug_line("unsupported", "unsupported", "no"));
}

TEST(CopyRegular, ReportsDestinationsItCannotCreate) {
  temp_dir dir;
  write_file(dir / "src", "source");
  mkdir((dir / "subdir").c_str(), 0755);
  const struct {
    const char *dst;
    std::string err;
  } cases[] = {
      {"nodir/x", diagnostic("cannot create regular file 'nodir/x': No such file or directory")},
      {"newname/", diagnostic("cannot create regular file 'newname/': Not a directory")},
      {"subdir/", diagnostic("cannot overwrite directory 'subdir/' with non-directory 'src'")},
  };
  for (const auto &c : cases) {
    copy_run run = copy_file("src", c.dst, install_copy_defaults(), {dir.path()});
    EXPECT_FALSE(run.ok) << c.dst;
    EXPECT_EQ(run.output.err, c.err);
  }
  // The refused trailing slash must not leave a regular file behind under the name without the
  // slash.
  EXPECT_EQ(access((dir / "newname").c_str(), F_OK), -1);
}

// A dangling symbolic link is replaced, never written through.
TEST(CopyRegular, ADanglingLinkIsReplacedNotFollowed) {
  temp_dir dir;
  write_file(dir / "src", "source");
  ASSERT_EQ(symlink("missing-target", (dir / "dangling").c_str()), 0);
  copy_run run = copy_file("src", "dangling", install_copy_defaults(), {dir.path()});
  ASSERT_TRUE(run.ok) << run.output.err;
  EXPECT_EQ(read_file(dir / "dangling"), "source");
  EXPECT_TRUE(S_ISREG(status_of(dir / "dangling").st_mode));
  EXPECT_EQ(access((dir / "missing-target").c_str(), F_OK), -1);
}

// The old file is left as it was for whoever still has it open; the name gets a new file.
TEST(CopyRegular, ExistingDestinationIsReplacedByANewFile) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst", "older and longer");
  // The open descriptor keeps the old inode in use, so its number cannot be given to the new file
  // and the comparison of inode numbers below is meaningful.
  int old_fd = open((dir / "dst").c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  copy_run run = copy_file("src", "dst", install_copy_defaults(), {dir.path()});
  ASSERT_TRUE(run.ok) << run.output.err;
  EXPECT_EQ(read_file(dir / "dst"), "new");
  struct stat old_file;
  ASSERT_EQ(fstat(old_fd, &old_file), 0);
  EXPECT_NE(status_of(dir / "dst").st_ino, old_file.st_ino);
  char old_data[32];
  EXPECT_EQ(pread(old_fd, old_data, sizeof old_data, 0), 16);
  EXPECT_EQ(std::string(old_data, 16), "older and longer");
  close(old_fd);
}

TEST(CopyRegular, ExistingDestinationThatCannotBeOpenedIsReplaced) {
  temp_dir dir;
  // The copy runs as an ordinary user, who must be able to remove and create names in this
  // directory; the obstacle under test is the read-only file, not the directory.
  chmod(dir.path().c_str(), 0777);
  write_file(dir / "src", "new", 0644);
  write_file(dir / "dst", "read-only", 0444);
  ASSERT_EQ(chown((dir / "dst").c_str(), kitbox::testing::nobody_uid, kitbox::testing::nobody_gid), 0);
  copy_options options = install_copy_defaults();
  options.verbose = true;
  // The child is not root, so the options must not claim the privilege of changing owners. The
  // copy therefore belongs to the ordinary user, as checked below.
  options.chown_privileges = options.owner_privileges = false;
  copy_run run = copy_file("src", "dst", options, {dir.path(), true});
  ASSERT_TRUE(run.ok) << run.output.err;
  EXPECT_EQ(run.output.out, "removed 'dst'\n'src' -> 'dst'\n");
  EXPECT_EQ(read_file(dir / "dst"), "new");
  EXPECT_EQ(status_of(dir / "dst").st_uid, kitbox::testing::nobody_uid);

  // A directory kept under backups cannot be replaced.
  mkdir((dir / "d").c_str(), 0755);
  options = install_copy_defaults();
  options.backup_type = simple_backups;
  run = copy_file("src", "d", options, {dir.path()});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.output.err, diagnostic("cannot remove 'd': Is a directory"));
}

TEST(CopyRegular, UnreadableSourceIsReported) {
  temp_dir dir;
  chmod(dir.path().c_str(), 0777);
  // Mode 0 stops only an ordinary user; root would read the file regardless, hence the
  // unprivileged child.
  write_file(dir / "src", "secret", 0);
  copy_run run = copy_file("src", "dst", install_copy_defaults(), {dir.path(), true});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.output.err, diagnostic("cannot open 'src' for reading: Permission denied"));
}

TEST(CopyRegular, PreservesTimesWhenAsked) {
  temp_dir dir;
  write_file(dir / "src", "dated");
  const struct timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  copy_options options = install_copy_defaults();
  options.preserve_timestamps = true;
  ASSERT_TRUE(copy_file(dir / "src", dir / "dst", options).ok);
  struct stat to = status_of(dir / "dst");
  // Compared with the fixed times and not with the source, whose access time may have changed when
  // the copy read it.
  EXPECT_EQ(to.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(to.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(to.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(to.st_mtim.tv_nsec, times[1].tv_nsec);
}

// Runs in a child with a private mount namespace: makes a btrfs image, mounts it and clones a
// file on it. 0 on success, 77 when the machine cannot, otherwise a failure (reported).
int clone_on_btrfs(const std::string &work) {
  // The mounts are made private so that nothing mounted here reaches the rest of the system; the
  // namespace goes away with the child.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  std::string image = work + "/btrfs.img", point = work + "/mnt";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 128 * MiB) != 0) return 77;
  close(fd);
  mkdir(point.c_str(), 0755);
  if (run_program({"mkfs.btrfs", "-q", "-f", image}).status != 0) return 77;
  if (run_program({"mount", "-o", "loop", image, point}).status != 0) return 77;
  std::string src = point + "/src", dst = point + "/dst";
  write_file(src, pattern(5 * MiB), 0644);
  copy_options options = install_copy_defaults();
  // Only debug is set, without verbose, so no announcement precedes the debug line and the caller
  // can compare the whole output with it.
  options.debug = true;
  bool ok = copy_one(src.c_str(), {AT_FDCWD, dst.c_str(), dst.c_str()}, &options);
  // The contents are read before the unmount, after which the copy is out of reach.
  bool same = ok && read_file(dst) == pattern(5 * MiB);
  umount(point.c_str());
  return same ? 0 : 1;
}

TEST(CopyRegular, ClonesOnAFileSystemThatCan) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
  temp_dir dir;
  captured run = run_captured([&] { return clone_on_btrfs(dir.path()); });
  if (run.status == 77) GTEST_SKIP() << "cannot make or mount a btrfs image here";
  ASSERT_EQ(run.status, 0) << run.err;
  // After a successful clone no data is copied and no holes are looked for, so both of those stay
  // "unknown".
  EXPECT_EQ(run.out, debug_line("unknown", "yes", "unknown"));
  EXPECT_EQ(run.err, "");
}

// A kernel copy that fails once data has gone across is an error, not a reason to start over;
// the unfinished copy goes.
TEST(CopyRegular, KernelCopyFailingMidwayIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  temp_dir dir;
  captured run = run_captured([&] {
    std::string point = dir / "mnt";
    mkdir(point.c_str(), 0755);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m") != 0)
      return 77;
    if (chdir(point.c_str()) != 0) return 1;
    // The source fills 3 of the 4 MiB, so at most 1 MiB is left and the copy runs out of space
    // after part of the data has been written.
    write_file("src", pattern(3 * MiB), 0644);
    copy_options options = debug_options();
    bool ok = copy_one("src", {AT_FDCWD, "dst", "dst"}, &options);
    // Nothing of the unfinished copy stays: only the source is left.
    int entries = 0;
    // Counts ordinary names and also hidden ones whose second character is "i", while "." and ".."
    // stay out. Only "src" should remain, which makes the expected count 1.
    if (DIR *here = opendir(".")) {
      while (dirent *entry = readdir(here)) entries += entry->d_name[0] != '.' || entry->d_name[1] == 'i';
      closedir(here);
    }
    // Distinct codes tell the failures apart: 2 for a copy that wrongly succeeded, 3 for leftover
    // files.
    return ok ? 2 : entries != 1 ? 3 : 0;
  });
  if (run.status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, diagnostic("error copying 'src' to 'dst': No space left on device"));
  EXPECT_EQ(run.out, "'src' -> 'dst'\n" + debug_line("unsupported", "unsupported", "no"));
}

TEST(IoBlockSize, MultipleOfTheBlockSizeAtLeast256KiB) {
  // Worked through: a block of 1000 needs 263 blocks to reach 262144, giving 263000, and a regular
  // file then rounds up to 524288. 3 MiB already exceeds the minimum and rounds to 4 MiB. A block
  // of 2^31 is held to 2^31 - 2^20 = 2146435072. Zero and negative blocks still give the minimum.
  const struct {
    blksize_t block;
    mode_t type;
    std::size_t expected;
  } cases[] = {
      {4096, S_IFREG, 262144},
      {0, S_IFREG, 262144},
      {-1, S_IFREG, 262144},
      {512, S_IFREG, 262144},
      {1000, S_IFREG, 524288},  // 263000 rounded to a power of two
      {1000, S_IFCHR, 263000},  // not a regular file: left as the multiple
      {3 * MiB, S_IFREG, 4 * MiB},
      {1 << 30, S_IFREG, 1 << 30},
      {static_cast<blksize_t>(1) << 31, S_IFREG, 2146435072},
  };
  for (const auto &c : cases) {
    struct stat status {};
    status.st_blksize = c.block;
    status.st_mode = c.type;
    EXPECT_EQ(io_block_size(status), c.expected) << c.block;
  }
}

// /dev/full refuses each write with ENOSPC, so the returned count is 0 and errno holds the reason;
// a caller finds the failure by comparing the count with the size it asked for.
TEST(WriteFully, ShortWriteLeavesTheErrorNumber) {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  std::string data(1000, 'x');
  errno = 0;
  EXPECT_EQ(write_fully(fd, data.data(), data.size()), 0u);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe buffers 1000 bytes without a reader, so this write completes before the read that
  // follows in the same thread.
  EXPECT_EQ(write_fully(pipe_fds[1], data.data(), data.size()), data.size());
  char back[1000];
  EXPECT_EQ(read(pipe_fds[0], back, sizeof back), 1000);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
