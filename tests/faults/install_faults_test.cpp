// install when the destination's file system runs full, and when the strip program dies: the old
// destination survives a copy that cannot be made, with or without backups, and a half-made file
// never stays behind as if it were installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "testing/install_runner.h"
#include "small_filesystem.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kitbox::faults {
namespace {

using kitbox::testing::exists;
using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Each byte is the seed plus an offset from 0 to 60: index 1 gives seed + 7, and index 9 gives
// seed + 2, as 63 % 61 is 2. The i / 251 term shifts the sequence every 251 bytes, so it does not
// simply repeat every 61. Two seeds give different bytes at every index.
std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = char(seed + (i * 7 + i / 251) % 61);
  return text;
}

struct BackupCase {
  const char *name;
  std::vector<std::string> options;
  friend void PrintTo(const BackupCase &c, std::ostream *out) { *out << c.name; }
};

class FullFileSystem : public ::testing::TestWithParam<BackupCase> {};

TEST_P(FullFileSystem, AFailedCopyRestoresTheOldDestinationFromItsBackup) {
  small_filesystem fs(4 << 20);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  temp_dir outside;
  std::string source = outside / "new";
  std::string old_contents = pattern(200 * 1024, 'a');
  std::string new_contents = pattern(2 << 20, 'A');
  write_file(source, new_contents, 0644);
  write_file(fs / "dest", old_contents, 0644);
  fs.fill_leaving(64 * 1024);
  // The limit is 512 KiB for a 2 MiB source, so the copy cannot fit even if somewhat more than the
  // requested 64 KiB is free.
  ASSERT_LT(fs.available(), new_contents.size() / 4) << "the file system is not nearly full";

  std::vector<std::string> argv{INSTALL_PROGRAM};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  argv.insert(argv.end(), {source, fs / "dest"});
  auto result = run_program(argv);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(fs / "dest"), old_contents) << "the old destination was lost";
  // The exact set also rules out a leftover backup or a partly written temporary file.
  EXPECT_EQ(install_test::names_under(fs.path()), (std::set<std::string>{"dest", "filler"}))
      << "the old destination's interim name was left behind";
  EXPECT_EQ(read_file(source), new_contents);
}

INSTANTIATE_TEST_SUITE_P(Backups, FullFileSystem,
                         ::testing::Values(BackupCase{"none", {}}, BackupCase{"simple", {"-b"}},
                                           BackupCase{"numbered", {"--backup=numbered"}},
                                           BackupCase{"suffix", {"-S", ".old", "-b"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A simple backup replaces the previous one only once the new file is complete: a copy that runs
// out of space keeps both the destination and its earlier backup.
TEST(FullFileSystemWithBackup, AFailedCopyKeepsThePreviousBackup) {
  small_filesystem fs(4 << 20);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  temp_dir outside;
  std::string source = outside / "new";
  write_file(source, pattern(2 << 20, 'A'), 0644);
  write_file(fs / "dest", pattern(100 * 1024, 'a'), 0644);
  write_file(fs / "dest~", pattern(100 * 1024, 'b'), 0644);
  fs.fill_leaving(64 * 1024);
  auto result = run_program({INSTALL_PROGRAM, "--backup=simple", source, fs / "dest"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_TRUE(read_file(fs / "dest") == pattern(100 * 1024, 'a')) << "the destination was lost";
  EXPECT_TRUE(read_file(fs / "dest~") == pattern(100 * 1024, 'b')) << "the previous backup was lost";
  EXPECT_EQ(install_test::names_under(fs.path()), (std::set<std::string>{"dest", "dest~", "filler"}));
}

TEST(FullFileSystemWithoutBackup, FilesInstalledBeforeTheFailureStayAndTheFailureIsReported) {
  small_filesystem fs(4 << 20);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  temp_dir outside;
  write_file(outside / "big", pattern(2 << 20, 'A'), 0644);
  write_file(outside / "small", "small\n", 0644);
  ASSERT_EQ(::mkdir((fs / "dir").c_str(), 0755), 0);
  fs.fill_leaving(64 * 1024);
  ASSERT_LT(fs.available(), std::size_t(512 * 1024)) << "the file system is not nearly full";

  // The order of operands matters: the 6-byte file fits in the remaining room and is finished
  // before the large one fails.
  auto result = run_program({INSTALL_PROGRAM, outside / "small", outside / "big", fs / "dir"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(fs / "dir/small"), "small\n");
  EXPECT_FALSE(exists(fs / "dir/big")) << "a partly written file stayed";
}

// A destination on a full file system that -C cannot compare, because its source cannot be
// read: copying would put what cannot be read in its place, so the operand fails and the
// destination stays.
TEST(FullFileSystemCompare, AReadErrorFailsTheOperandAndKeepsTheDestination) {
  small_filesystem fs(4 << 20);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  temp_dir outside;
  // The temporary directory may be reached through a symbolic link; the resolved path is used for
  // the operand, the fault setting and the expected message alike.
  char *base = ::realpath(outside.path().c_str(), nullptr);
  ASSERT_NE(base, nullptr);
  std::string source = std::string(base) + "/source";
  ::free(base);
  std::string contents = pattern(256 * 1024, 'c');
  write_file(source, contents, 0644);
  // The contents equal the source's, but the mode differs from its 0644, so the later mode check
  // would notice attributes taken from the source.
  write_file(fs / "dest", contents, 0755);
  struct stat before;
  ASSERT_EQ(::lstat((fs / "dest").c_str(), &before), 0);
  fs.fill_leaving(64 * 1024);

  auto result =
      run_program({INSTALL_PROGRAM, "-C", source, fs / "dest"},
                  install_test::with_fault_preload({"LC_ALL=C", "KITBOX_FAULT_UNREADABLE=" + source}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "install: error reading '" + source + "': Input/output error\n");
  struct stat after;
  ASSERT_EQ(::lstat((fs / "dest").c_str(), &after), 0);
  // Equal contents alone would not reveal a new file put under the old name, but its inode number
  // would.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the destination was replaced";
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(fs / "dest"), contents);
}

class DyingStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "program", pattern(4096, 'p'), 0755);
    write_file(dir_ / "dest", "old\n", 0644);
    // A strip program that is killed by a signal.
    write_file(dir_ / "strip", "#!/bin/sh\nkill -KILL $$\n", 0755);
  }
  // gtest builds a new fixture object for each test, so neither test sees the other's files.
  temp_dir dir_;
};

TEST_F(DyingStrip, IsReportedAndTheInstalledFileRemoved) {
  // The / operator binds tighter than +, so the path is built before the option's text is put in
  // front of it.
  auto result = run_program(
      {INSTALL_PROGRAM, "-s", "--strip-program=" + dir_ / "strip", dir_ / "program", dir_ / "fresh"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("strip process terminated abnormally"), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir_ / "fresh"));
}

// With -b as without it: the backup is made only once the new file is complete, so the old
// destination keeps its name and no backup is made.
TEST_F(DyingStrip, LeavesTheOldDestinationInPlace) {
  auto result = run_program(
      {INSTALL_PROGRAM, "-b", "-s", "--strip-program=" + dir_ / "strip", dir_ / "program", dir_ / "dest"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("strip process terminated abnormally"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir_ / "dest"), "old\n");
  EXPECT_FALSE(exists(dir_ / "dest~"));
  EXPECT_EQ(install_test::names_under(dir_.path()), (std::set<std::string>{"dest", "program", "strip"}));
}

}  // namespace
}  // namespace kitbox::faults
