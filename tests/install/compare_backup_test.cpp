// -C leaving identical destinations alone, and backups chosen on the command line or through
// VERSION_CONTROL and SIMPLE_BACKUP_SUFFIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Sets the access time along with the modification time, which lets a later test compare the
// destination's access time with the source's known value.
void set_mtime(const std::string &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Starts each test with two files of equal content. The destination has mode 0755, which an
// install without -m expects, and a later time than the source, so an untouched destination
// (1500000000) can be told from a stamped one (1000000000).
class Compare : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "src", "same content\n", 0644);
    set_mtime(dir / "src", 1000000000);
    write_file(dir / "dst", "same content\n", 0755);
    set_mtime(dir / "dst", 1500000000);
    pin();
  }
  // A second link keeps the old inode alive, so a new file cannot get its number again.
  void pin() {
    // On the first call there is no "pin" yet and the failing unlink is ignored. Later calls move
    // the pin to the current destination, so it must be called again whenever "dst" may have
    // become a new file.
    unlink((dir / "pin").c_str());
    ASSERT_EQ(link((dir / "dst").c_str(), (dir / "pin").c_str()), 0);
    before = status_of(dir / "dst");
  }
  // An install that copies puts a new file under the name, so a changed inode number means a copy
  // was made. Changes of times alone do not count.
  bool rewritten() {
    struct stat after = status_of(dir / "dst");
    return after.st_ino != before.st_ino;
  }
  temp_dir dir;
  struct stat before {};
};

TEST_F(Compare, IdenticalDestinationIsLeftUntouched) {
  run_result result = run_install({"-C", "-v", "src", "dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Even with -v nothing is printed, because the announcement belongs to a copy and none is made.
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(rewritten());
  EXPECT_EQ(status_of(dir / "dst").st_mtime, 1500000000);
}

TEST_F(Compare, PreserveTimestampsStillStampsTheUntouchedDestination) {
  run_result result = run_install({"-C", "-p", "src", "dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(rewritten());
  EXPECT_EQ(status_of(dir / "dst").st_mtime, 1000000000);
}

// The comparison reads the source, which may give it a fresh access time; the times given to
// the destination are those the source had before.
TEST_F(Compare, PreservedAccessTimeIsTheSourcesFromBeforeTheComparison) {
  run_result result = run_install({"-C", "-p", "src", "dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(rewritten());
  EXPECT_EQ(status_of(dir / "dst").st_atime, 1000000000);
  EXPECT_EQ(status_of(dir / "dst").st_mtime, 1000000000);
}

TEST_F(Compare, AnyDifferenceMakesACopy) {
  // One way for the destination to differ. When prepare is null the difference comes from the
  // arguments, as with -m 644 against a destination of mode 0755. It is a plain function pointer,
  // so the lambdas capture nothing and receive the directory as an argument.
  struct variation {
    const char *name;
    std::vector<std::string> args;
    void (*prepare)(const std::string &dir);
  };
  const variation variations[] = {
      {"mode", {"-C", "-m", "644", "src", "dst"}, nullptr},
      {"content",
       {"-C", "src", "dst"},
       [](const std::string &d) { write_file(d + "/dst", "same content?\n", 0755); }},
      {"size", {"-C", "src", "dst"}, [](const std::string &d) { write_file(d + "/dst", "same", 0755); }},
      {"owner", {"-C", "-o", "1", "src", "dst"}, nullptr},
      {"group", {"-C", "-g", "1", "src", "dst"}, nullptr},
      {"symbolic link",
       {"-C", "src", "dst"},
       [](const std::string &d) {
         // The link's target matches the source in content and mode, so a comparison that followed
         // the link would find nothing to do. The link itself must give way to a regular file.
         write_file(d + "/other", "same content\n", 0755);
         ASSERT_EQ(unlink((d + "/dst").c_str()), 0);
         ASSERT_EQ(symlink("other", (d + "/dst").c_str()), 0);
       }},
  };
  for (const variation &v : variations) {
    if (v.prepare) v.prepare(dir.path());
    // The pin is taken after prepare, which may itself put a new inode at "dst"; an earlier one
    // would make rewritten() true without any copy.
    pin();
    run_result result = run_install(v.args, dir.path());
    // An ordinary user cannot give files away, so these two rows are run but not judged without
    // root.
    if (geteuid() != 0 && (std::string(v.name) == "owner" || std::string(v.name) == "group")) continue;
    ASSERT_EQ(result.status, 0) << v.name << ": " << result.err;
    EXPECT_TRUE(rewritten()) << v.name;
    EXPECT_TRUE(S_ISREG(status_of(dir / "dst").st_mode)) << v.name;
    EXPECT_EQ(read_file(dir / "dst"), "same content\n") << v.name;
    // Back to an identical, default-mode destination owned by the caller.
    ASSERT_EQ(lchown((dir / "dst").c_str(), geteuid(), getegid()), 0);
    // The "mode" row leaves 0644 behind, which would by itself cause a copy in the next row and
    // hide the difference that row is about.
    ASSERT_EQ(chmod((dir / "dst").c_str(), 0755), 0);
  }
}

// A file that cannot be read cannot be compared: copying would replace the destination with
// what cannot be read, so the operand fails and the destination stays as it was.
TEST_F(Compare, ReadErrorFailsTheOperandAndKeepsTheDestination) {
  char *base = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(base, nullptr);
  // Each side is made unreadable in turn. The inode recorded in SetUp serves both rounds, because
  // neither may replace the destination.
  for (const std::string unreadable : {"src", "dst"}) {
    run_result result =
        run_install({"-C", "src", "dst"}, dir.path(),
                    with_fault_preload({"KITBOX_FAULT_UNREADABLE=" + std::string(base) + "/" + unreadable}));
    EXPECT_EQ(result.status, 1) << unreadable;
    EXPECT_EQ(result.err, std::string(prefix) + "error reading '" + unreadable + "': Input/output error\n");
    EXPECT_FALSE(rewritten()) << unreadable;
    EXPECT_EQ(read_file(dir / "dst"), "same content\n");
  }
  free(base);
}

TEST_F(Compare, NonPermissionModeBitsWarnAndAlwaysCopy) {
  // The set-user-ID bit in 4755 lies outside the permission bits. The run still succeeds: it
  // warns, copies although the contents are equal, and applies the full mode.
  run_result result = run_install({"-C", "-m", "4755", "src", "dst"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, std::string(prefix) +
                            "the --compare (-C) option is ignored when you specify a mode with "
                            "non-permission bits\n");
  EXPECT_TRUE(rewritten());
  EXPECT_EQ(permissions_of(dir / "dst"), 04755u);
}

// -C without -o expects the caller's own user and group on the destination.
TEST_F(Compare, DestinationOfAnotherOwnerIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_EQ(chown((dir / "dst").c_str(), 1, 1), 0);
  run_result result = run_install({"-C", "src", "dst"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(rewritten());
  EXPECT_EQ(status_of(dir / "dst").st_uid, 0u);
}

// One way of asking for backups. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct backup_case {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> backups;  // backup names after two installs onto f
};

class Backups : public testing::TestWithParam<backup_case> {};

TEST_P(Backups, OldDestinationsAreKeptUnderTheChosenNames) {
  temp_dir dir;
  write_file(dir / "f", "original");
  write_file(dir / "one", "one");
  write_file(dir / "two", "two");
  const backup_case &c = GetParam();
  run_options options;
  options.env = c.env;
  for (const char *source : {"one", "two"}) {
    std::vector<std::string> args = c.args;
    args.push_back(source);
    args.push_back("f");
    run_result result = run_install(args, dir.path(), options);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  EXPECT_EQ(read_file(dir / "f"), "two");
  std::vector<std::string> contents{"original", "one"};
  // Two installs push out "original" and then "one". With two names they are found in that order;
  // with a single name the second backup has replaced the first, leaving "one". An empty list
  // skips the loop.
  for (std::size_t i = 0; i < c.backups.size(); ++i) {
    // A simple backup is replaced by the second install; numbered ones accumulate.
    std::string expected = c.backups.size() == 1 ? "one" : contents[i];
    EXPECT_EQ(read_file(dir / c.backups[i]), expected) << c.backups[i];
  }
  // Checks each name that some case could produce, so a backup made under the wrong type or suffix
  // is noticed, as is one made when none was wanted.
  for (const char *stray : {"f~", "f.~1~", "f.~2~", "f.bak", "f.old"}) {
    bool wanted = std::find(c.backups.begin(), c.backups.end(), stray) != c.backups.end();
    EXPECT_EQ(exists(dir / stray), wanted) << stray;
  }
}

// The rows also fix what counts as a request: -S alone asks for backups, VERSION_CONTROL alone
// does not, and --backup=none wins over a suffix. An explicit type on the command line beats
// VERSION_CONTROL.
INSTANTIATE_TEST_SUITE_P(
    Choices, Backups,
    testing::Values(backup_case{"plain_b", {"-b"}, {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX"}, {"f~"}},
                    backup_case{"numbered", {"--backup=numbered"}, {}, {"f.~1~", "f.~2~"}},
                    backup_case{"prefix_of_numbered", {"--backup=nu"}, {}, {"f.~1~", "f.~2~"}},
                    backup_case{"suffix_alone", {"-S", ".bak"}, {"VERSION_CONTROL"}, {"f.bak"}},
                    backup_case{"version_control", {"-b"}, {"VERSION_CONTROL=t"}, {"f.~1~", "f.~2~"}},
                    backup_case{
                        "option_beats_environment", {"--backup=simple"}, {"VERSION_CONTROL=t"}, {"f~"}},
                    backup_case{"suffix_from_environment",
                                {"-b"},
                                {"VERSION_CONTROL=simple", "SIMPLE_BACKUP_SUFFIX=.old"},
                                {"f.old"}},
                    backup_case{"none_with_suffix", {"--backup=none", "-S", ".bak"}, {}, {}},
                    backup_case{"environment_without_request", {}, {"VERSION_CONTROL=t"}, {}}),
    [](const auto &info) { return info.param.name; });

TEST(BackupAnnouncement, VerboseLineNamesTheBackup) {
  temp_dir dir;
  write_file(dir / "f", "original");
  write_file(dir / "a", "alpha");
  run_result result = run_install({"-v", "-b", "a", "f"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "'a' -> 'f' (backup: 'f~')\n");
}

TEST(BackupAnnouncement, BadControlWordsEndTheRun) {
  temp_dir dir;
  write_file(dir / "f", "original");
  write_file(dir / "a", "alpha");
  struct word_case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first_line;
  };
  for (const word_case &c : std::vector<word_case>{
           {{"--backup=bogus"}, {}, "install: invalid argument 'bogus' for 'backup type'\n"},
           {{"--backup=n"}, {}, "install: ambiguous argument 'n' for 'backup type'\n"},
           {{"-b"}, {"VERSION_CONTROL=bogus"}, "install: invalid argument 'bogus' for '$VERSION_CONTROL'\n"},
       }) {
    run_options options;
    options.env = c.env;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"a", "f"});
    run_result result = run_install(args, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    // Only the beginning is compared, as the list of valid words follows it. The unchanged "f"
    // below shows that the run ended before installing anything.
    EXPECT_TRUE(result.err.starts_with(c.first_line)) << result.err;
    EXPECT_NE(result.err.find("Valid arguments are:"), std::string::npos);
    EXPECT_EQ(read_file(dir / "f"), "original");
  }
}

}  // namespace
