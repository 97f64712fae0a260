// A simple backup where the backup name is already taken by an older backup: the install ends,
// the older backup gives way to the file just replaced, and nothing else is left.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

struct simple_backup_case {
  const char *title;
  std::vector<std::string> options;
  std::vector<std::string> env;
  const char *backup;
};

const simple_backup_case simple_backup_cases[] = {
    {"--backup=simple", {"--backup=simple"}, {}, "dst~"},
    {"--backup=never", {"--backup=never"}, {}, "dst~"},
    {"-b without numbered backups", {"-b"}, {"VERSION_CONTROL"}, "dst~"},
    {"-b with VERSION_CONTROL=simple", {"-b"}, {"VERSION_CONTROL=simple"}, "dst~"},
    {"-S .old", {"-S", ".old"}, {"VERSION_CONTROL"}, "dst.old"},
    {"SIMPLE_BACKUP_SUFFIX", {"--backup=simple"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, "dst.bak"},
};

TEST(InstallSimpleBackup, AnOlderBackupGivesWayToTheReplacedFile) {
  for (const simple_backup_case &c : simple_backup_cases) {
    SCOPED_TRACE(c.title);
    temp_dir dir;
    write_file(dir / "src", "newest\n", 0644);
    write_file(dir / "dst", "current\n", 0644);
    write_file(dir / c.backup, "oldest\n", 0644);
    run_options options;
    options.env = c.env;
    // Ends well within this, or it went round in circles.
    options.timeout_seconds = 10;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"src", "dst"});
    run_result result = run_install(args, dir.path(), options);
    ASSERT_EQ(result.signal, 0) << "did not end by itself";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "dst"), "newest\n");
    EXPECT_EQ(read_file(dir / c.backup), "current\n");
    EXPECT_EQ(names_under(dir.path()), (std::set<std::string>{"dst", c.backup, "src"}));
  }
}

}  // namespace
