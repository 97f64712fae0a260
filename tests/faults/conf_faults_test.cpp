// The configuration editor on a file system with no room for the edited file: the edit fails and
// the original file is still there, byte for byte, whether the editor would replace the file or
// has to rewrite it in place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "xlator/conf.h"
#include "xlator/log.h"
#include "small_filesystem.h"
#include "testing/process.h"

namespace kitbox::faults {
namespace {

using kitbox::testing::as_nobody;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::read_file;
using kitbox::testing::write_file;

// A configuration of exactly size bytes: a section and numbered tags.
std::string configuration(std::size_t size) {
  std::string text = "# kept as it is\n[general]\n";
  for (int i = 0; text.size() < size; ++i)
    text += "tag" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  text.resize(size - 1);
  text += '\n';
  return text;
}

struct EditCase {
  const char *name;
  std::size_t slack;       // free bytes left on the file system
  std::size_t value_size;  // length of the value set
  friend void PrintTo(const EditCase &c, std::ostream *out) { *out << c.name; }
};

class FullFileSystemEdit : public ::testing::TestWithParam<EditCase> {
 protected:
  void SetUp() override {
    log_to_stderr(0);
    log_to_syslog(0);
  }
};

TEST_P(FullFileSystemEdit, LeavesTheOriginalIntact) {
  small_filesystem fs(1 << 20);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  // A whole number of pages, so that any growth needs a page the file system does not have.
  std::string original = configuration(16 * 4096);
  write_file(fs / "nfs.conf", original, 0644);
  fs.fill_leaving(GetParam().slack);
  ASSERT_LE(fs.available(), GetParam().slack) << "the file system is not as full as asked";

  std::string value(GetParam().value_size, 'v');
  EXPECT_EQ(conf_write((fs / "nfs.conf").c_str(), "general", nullptr, "added", value.c_str()), 1);
  EXPECT_EQ(read_file(fs / "nfs.conf"), original);
  EXPECT_EQ(conf_write((fs / "nfs.conf").c_str(), "#", nullptr, "note", value.c_str()), 1);
  EXPECT_EQ(read_file(fs / "nfs.conf"), original);

  // With room again the same edit goes through: it was the full file system that stopped it.
  ASSERT_EQ(::unlink((fs / "filler").c_str()), 0);
  EXPECT_EQ(conf_write((fs / "nfs.conf").c_str(), "general", nullptr, "added", value.c_str()), 0);
  EXPECT_NE(read_file(fs / "nfs.conf").find("added = " + value + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Growth, FullFileSystemEdit,
                         ::testing::Values(EditCase{"one_more_byte_on_a_full_system", 0, 1},
                                           EditCase{"a_value_larger_than_the_free_room", 8192, 64 * 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each reason the editor cannot replace the file and would rewrite it in place instead, and a full
// inode table that leaves no room for the temporary file; prepare() sets it up on the file (and its
// directory) and says why it cannot where the machine does not allow it.
struct FallbackCase {
  const char *name;
  std::function<std::string(const small_filesystem &)> prepare;
  bool as_nobody;          // the edit runs as uid 65534
  std::size_t inodes = 0;  // limit of the file system's inodes
  friend void PrintTo(const FallbackCase &c, std::ostream *out) { *out << c.name; }
};

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

const FallbackCase fallback_cases[] = {
    // The root directory, the configuration and the filler.
    {"no_room_for_a_temporary_file", [](const small_filesystem &) { return std::string(); }, false, 3},
    {"hard_link",
     [](const small_filesystem &fs) {
       return ::link((fs / "c.conf").c_str(), (fs / "other.conf").c_str()) == 0 ? "" : errno_text("link");
     },
     false},
    {"extended_attribute",
     [](const small_filesystem &fs) {
       return ::setxattr((fs / "c.conf").c_str(), "user.kitbox", "x", 1, 0) == 0 ? ""
                                                                                 : errno_text("setxattr");
     },
     false},
    {"unwritable_directory",
     [](const small_filesystem &fs) {
       return ::chown((fs / "c.conf").c_str(), nobody_uid, nobody_gid) == 0 ? "" : errno_text("chown");
     },
     true},
    {"owner_not_keepable",
     [](const small_filesystem &fs) {
       return ::chmod((fs / "c.conf").c_str(), 0666) == 0 && ::chmod(fs.path().c_str(), 0777) == 0
                  ? ""
                  : errno_text("chmod");
     },
     true},
};

class FullFileSystemFallback : public ::testing::TestWithParam<FallbackCase> {
 protected:
  void SetUp() override {
    log_to_stderr(0);
    log_to_syslog(0);
  }
};

// 300 bindings in a page of a 64 KiB file system with no page left: a long value needs a second
// page, which the in-place rewrite used to find missing only after it had cut the file.
TEST_P(FullFileSystemFallback, ReportsTheFullFileSystemAndKeepsTheFile) {
  small_filesystem fs(64 << 10, GetParam().inodes);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  // uid 65534 must reach the mount point.
  if (::chmod(fs.path().substr(0, fs.path().rfind('/')).c_str(), 0755) != 0)
    GTEST_FAIL() << errno_text("chmod");
  std::string original = "[s]\n";
  for (int i = 0; i < 300; ++i) original += "t" + std::to_string(i) + "=" + std::to_string(i % 10) + "\n";
  original.resize(4000);
  original.back() = '\n';
  write_file(fs / "c.conf", original, 0644);
  if (std::string why = GetParam().prepare(fs); !why.empty()) GTEST_SKIP() << why;
  fs.fill_leaving(0);

  std::string value(1500, 'v');
  auto edit = [&] { return conf_write((fs / "c.conf").c_str(), "s", nullptr, "t", value.c_str()); };
  int result = GetParam().as_nobody ? as_nobody([&] { return edit() == 1 ? 0 : 2; }) : edit();
  EXPECT_EQ(result, GetParam().as_nobody ? 0 : 1);
  EXPECT_EQ(read_file(fs / "c.conf"), original);
  struct stat info {};
  ASSERT_EQ(::stat((fs / "c.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, off_t(original.size()));
}

INSTANTIATE_TEST_SUITE_P(Reasons, FullFileSystemFallback, ::testing::ValuesIn(fallback_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The refusal names the full file system.
TEST_F(FullFileSystemFallback, SaysThatThereIsNoRoom) {
  small_filesystem fs(64 << 10);
  if (!fs.usable()) GTEST_SKIP() << fs.reason();
  write_file(fs / "c.conf", "[s]\nt = 1\n" + std::string(3000, '#') + "\n", 0644);
  ASSERT_EQ(::link((fs / "c.conf").c_str(), (fs / "other.conf").c_str()), 0);
  fs.fill_leaving(0);
  log_to_stderr(1);
  ::testing::internal::CaptureStderr();
  int result = conf_write((fs / "c.conf").c_str(), "s", nullptr, "t", std::string(1500, 'v').c_str());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 1);
  EXPECT_NE(log.find("Error writing to config file: No space left on device"), std::string::npos) << log;
}

}  // namespace
}  // namespace kitbox::faults
