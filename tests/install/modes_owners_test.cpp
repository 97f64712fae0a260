// Final modes (numeric, symbolic, X, set-id bits) whatever the caller's umask, and owners and
// groups given by name or number.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Runs install in fresh temporary directories and reads the outcome back from the files' status
// and the program's messages. One table drives both a file copy and a directory creation, since X
// and set-id bits can differ between the two. The tests that give files to other ids skip unless
// run as root; those for refused ids and for the "unchanged" value run as any user. Refusals must
// also leave no destination behind, which lets a loop reuse one directory.
struct mode_case {
  const char *name;
  const char *text;
  mode_t file_mode;
  mode_t directory_mode;
};

// Instantiated as Texts/Modes, so its runs are listed apart from the plain tests of suite Modes
// below.
class Modes : public testing::TestWithParam<mode_case> {};

// A umask of 077 must not take anything away: install works with a mask of 0.
TEST_P(Modes, FilesAndDirectoriesGetExactlyTheMode) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  const mode_case &c = GetParam();
  run_options options;
  // If this mask were applied, 0644 would come out as 0600 and 0755 as 0700.
  options.umask = 077;
  run_result file = run_install({"-m", c.text, "a", "f"}, dir.path(), options);
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(permissions_of(dir / "f"), c.file_mode) << c.text;
  run_result directory = run_install({"-d", "-m", c.text, "p/d"}, dir.path(), options);
  ASSERT_EQ(directory.status, 0) << directory.err;
  EXPECT_EQ(permissions_of(dir / "p/d"), c.directory_mode) << c.text;
  // Ancestors made on the way get the default 0755 (the mask is 0).
  EXPECT_EQ(permissions_of(dir / "p"), 0755u);
}

// "a=rX" splits into 0444 for a file and 0555 for a directory, as X grants execution only to
// directories or where an execute bit is already set. In "u=rwx,a+X" the first clause sets such a
// bit, so both end as 0711. "=r,u+w" names nobody before "=", the form that normally honours the
// umask: with 077 applied it would give 0600, not 0644.
INSTANTIATE_TEST_SUITE_P(Texts, Modes,
                         testing::Values(mode_case{"Octal644", "644", 0644, 0644},
                                         mode_case{"Octal0777", "0777", 0777, 0777},
                                         mode_case{"SymbolicRwxrXrX", "u=rwx,go=rx", 0755, 0755},
                                         mode_case{"CapitalXForAll", "a=rX", 0444, 0555},
                                         mode_case{"CapitalXAfterUserExecute", "u=rwx,a+X", 0711, 0711},
                                         mode_case{"GroupCopiesUser", "u=rw,g=u,o=", 0660, 0660},
                                         mode_case{"EqualsWithoutWhoThenUserWrite", "=r,u+w", 0644, 0644},
                                         mode_case{"OctalSetUserId", "4755", 04755, 04755},
                                         mode_case{"SymbolicSetUserIdAndSticky", "a=rx,u+s,+t", 05555, 05555},
                                         mode_case{"EqualsOctal", "=700", 0700, 0700}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Modes, DefaultIsRwxrXrX) {
  temp_dir dir;
  // The source's 0600 differs from the expected 0755, which shows that the mode is not taken over
  // from the source.
  write_file(dir / "a", "alpha", 0600);
  run_options options;
  options.umask = 077;
  ASSERT_EQ(run_install({"a", "f"}, dir.path(), options).status, 0);
  EXPECT_EQ(permissions_of(dir / "f"), 0755u);
}

TEST(Modes, InvalidModesAreFatal) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  // "77777" is above 07777, "u=r," ends in an empty clause, and "0x7" shows that numeric modes are
  // octal without a hexadecimal form.
  for (const char *text : {"8", "77777", "u+7", "u=rwz", "rwx", "u=r,", "", "0x7"}) {
    run_result result = run_install({"-m", text, "a", "f"}, dir.path());
    EXPECT_EQ(result.status, 1) << text;
    EXPECT_EQ(result.err, std::string(prefix) + "invalid mode '" + text + "'\n");
    EXPECT_FALSE(exists(dir / "f"));
  }
}

// chown clears set-id bits, so the owner must be changed before the mode is set.
TEST(Owners, SetIdBitsSurviveAnOwnerChange) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  temp_dir dir;
  write_file(dir / "a", "alpha");
  // Plain numbers need no matching accounts on the machine.
  run_result result = run_install({"-o", "1234", "-g", "4321", "-m", "6755", "a", "f"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat status = status_of(dir / "f");
  EXPECT_EQ(status.st_uid, 1234u);
  EXPECT_EQ(status.st_gid, 4321u);
  // The mask drops the file type: a regular file's 0106755 becomes 06755.
  EXPECT_EQ(status.st_mode & 07777, 06755u);
}

struct id_case {
  const char *name;
  const char *text;
  unsigned id;
};

class NumericAndNamedIds : public testing::TestWithParam<id_case> {};

// One text serves both options, so a row must mean the same id as a user and as a group; "root" is
// 0 in both.
TEST_P(NumericAndNamedIds, OwnerAndGroupResolved) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  temp_dir dir;
  write_file(dir / "a", "alpha");
  const id_case &c = GetParam();
  run_result result = run_install({"-o", c.text, "-g", c.text, "a", "f"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat status = status_of(dir / "f");
  EXPECT_EQ(status.st_uid, c.id) << c.text;
  EXPECT_EQ(status.st_gid, c.id) << c.text;
}

// The prefix picks the base: "010" is octal and gives 8, "0x10" gives 16. A leading blank is
// accepted, whereas the trailing one in "1 " is refused further down.
INSTANTIATE_TEST_SUITE_P(Texts, NumericAndNamedIds,
                         testing::Values(id_case{"Hexadecimal", "0x10", 16},
                                         id_case{"LeadingZeroIsOctal", "010", 8},
                                         id_case{"Decimal", "17", 17}, id_case{"LeadingBlank", " 18", 18},
                                         id_case{"UserName", "root", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Owners, NamesOfTheDatabasesWin) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // The numbers behind these names differ between systems, so they are looked up rather than
  // written down. This check also guards the dereferences at the end of the test.
  if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
    GTEST_SKIP() << "no nobody user or nogroup group on this machine";
  temp_dir dir;
  write_file(dir / "a", "alpha");
  run_result result = run_install({"-o", "nobody", "-g", "nogroup", "a", "f"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat status = status_of(dir / "f");
  EXPECT_EQ(status.st_uid, getpwnam("nobody")->pw_uid);
  EXPECT_EQ(status.st_gid, getgrnam("nogroup")->gr_gid);
}

TEST(Owners, MalformedIdsAreRejected) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  // 4294967296 is 2^32, one more than a 32-bit id can hold. "0x" has a prefix but no digits, and
  // the minus sign is refused even behind a blank.
  for (const char *text : {"-5", " -5", "12k", "4294967296", "0x", "", "1 "}) {
    for (const char *option : {"-o", "-g"}) {
      run_result result = run_install({option, text, "a", "f"}, dir.path());
      EXPECT_EQ(result.status, 1) << option << " " << text;
      // The message names the database that was searched, so the expected word follows the option.
      std::string kind = std::string(option) == "-o" ? "user" : "group";
      EXPECT_EQ(result.err, std::string(prefix) + "invalid " + kind + " '" + text + "'\n");
      EXPECT_FALSE(exists(dir / "f"));
    }
  }
}

// 4294967295 is the marker for "leave unchanged", so it changes nothing.
TEST(Owners, AllOnesLeavesTheOwnerAlone) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  // Both texts are 2^32 - 1, once in decimal and once in hexadecimal. As no ownership changes,
  // root is not needed.
  run_result result = run_install({"-o", "4294967295", "-g", "0xffffffff", "a", "f"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(status_of(dir / "f").st_uid, geteuid());
}

}  // namespace
