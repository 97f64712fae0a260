// The configuration editor on a file system with no room for the edited file: the edit fails and
// the original file is still there, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "conf.h"
#include "log.h"
#include "small_filesystem.h"
#include "testing/process.h"

namespace kitbox::faults {
namespace {

using kitbox::testing::read_file;
using kitbox::testing::write_file;

// A configuration of exactly size bytes: a section and numbered tags.
std::string configuration(std::size_t size) {
  std::string text = "# kept as it is\n[general]\n";
  for (int i = 0; text.size() < size; ++i) text += "tag" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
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

}  // namespace
}  // namespace kitbox::faults
