// Backup naming: control words, the suffix rule, simple and numbered names on real directories,
// fitting into the name limit, and the no-replace rename under concurrency.
#include "install/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_test_support.h"
#include "install/rename_at_flags.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

using namespace install_copy_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Fault injection for the rename under backup_rename: while replacing_renames_to_refuse is
// positive, each replacing rename fails with EEXIST, as some file systems report for a directory
// in the way, and counts down.
int replacing_renames_to_refuse = 0;
// Counts the renames refused that way, so that a test can tell one attempt from a loop that ended
// only when the allowance ran out.
int replacing_renames_refused = 0;

// While no_replace_renames_fail_with is set, every no-replace rename fails with that error, as on
// a system without renameat2 whose stand-in for it reports that error.
int no_replace_renames_fail_with = 0;

// Defined with C linkage in the test program, this stands in for the C library's renameat2
// wherever it is called by that name. With both fault variables at zero it hands the call to the
// kernel unchanged, so tests that inject nothing still rename real files.
extern "C" int renameat2(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                         unsigned int flags) noexcept {
  if (flags != 0 && no_replace_renames_fail_with != 0) {
    errno = no_replace_renames_fail_with;
    return -1;
  }
  if (flags == 0 && replacing_renames_to_refuse > 0) {
    replacing_renames_to_refuse--;
    replacing_renames_refused++;
    errno = EEXIST;
    return -1;
  }
  // The raw system call is used because calling renameat2 by name would come straight back here.
  // It reports failure as the library function does, with -1 and errno.
  return static_cast<int>(syscall(SYS_renameat2, old_dirfd, old_name, new_dirfd, new_name, flags));
}

namespace {

std::set<std::string> directory_names(const std::string &path) {
  std::set<std::string> names;
  DIR *dir = opendir(path.c_str());
  while (const dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

// Holds a directory open as the base for relative names. O_PATH needs no read permission on the
// directory, which the test with an unlistable directory depends on: its user may enter the
// directory but not read it.
struct dir_fd {
  int fd;
  explicit dir_fd(const std::string &path) : fd(open(path.c_str(), O_PATH | O_DIRECTORY)) {}
  ~dir_fd() { close(fd); }
};

// Backs up file in dir with the given type; the backup's name or "errno N".
std::string backup_in(const std::string &dir, const char *file, backup_type type) {
  dir_fd fd(dir);
  char *name = backup_rename(fd.fd, file, type);
  // The text is built from errno before fd's destructor runs, since a return value is computed
  // before locals are destroyed, so close cannot disturb the reported number.
  if (name == nullptr) return "errno " + std::to_string(errno);
  std::string result = name;
  free(name);
  return result;
}

// Four words begin with "n", so two letters are needed to tell them apart: "no", "ne", "ni" and
// "nu". The letters "s", "e", "o" and "t" each decide alone.
TEST(BackupControlWords, ExactWordsAndUnambiguousPrefixes) {
  const struct {
    const char *word;
    backup_type type;
  } cases[] = {
      {"none", no_backups},
      {"off", no_backups},
      {"simple", simple_backups},
      {"never", simple_backups},
      {"existing", numbered_existing_backups},
      {"nil", numbered_existing_backups},
      {"numbered", numbered_backups},
      {"t", numbered_backups},
      {"s", simple_backups},
      {"nu", numbered_backups},
      {"no", no_backups},
      {"ne", simple_backups},
      {"ni", numbered_existing_backups},
      {"e", numbered_existing_backups},
      {"o", no_backups},
      {"si", simple_backups},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_backup_type("backup type", c.word), c.type) << c.word;
}

TEST(BackupControlWords, RejectedWordsListTheValidOnes) {
  const std::string valid =
      "Valid arguments are:\n  - none, off\n  - simple, never\n  - existing, nil\n"
      "  - numbered, t\nTry '" +
      std::string(program_invocation_name) + " --help' for more information.\n";
  // The empty word is a prefix of every valid word, so it is ambiguous rather than invalid;
  // "simplex" runs past "simple" and is a prefix of none.
  const struct {
    const char *context;
    const char *word;
    const char *message;
  } cases[] = {
      {"backup type", "n", "ambiguous argument 'n' for 'backup type'"},
      {"backup type", "", "ambiguous argument '' for 'backup type'"},
      {"$VERSION_CONTROL", "x", "invalid argument 'x' for '$VERSION_CONTROL'"},
      {"backup type", "simplex", "invalid argument 'simplex' for 'backup type'"},
  };
  for (const auto &c : cases) {
    // A rejected word ends the process, so the call is made in a child. The return of 0 is reached
    // only if the word was accepted, and the check for status 1 then fails.
    captured run = run_captured([&] {
      parse_backup_type(c.context, c.word);
      return 0;
    });
    EXPECT_EQ(run.status, 1) << c.word;
    EXPECT_EQ(run.err, diagnostic(c.message) + valid) << c.word;
    EXPECT_EQ(run.out, "");
  }
}

// An explicit suffix comes before SIMPLE_BACKUP_SUFFIX, as ".new" over ".orig" shows. In these
// cases an empty suffix, or one with a directory part such as "a/b" or "/x", ends as "~", while
// "x/" is kept because its trailing slash starts no further component.
TEST(BackupSuffix, TakenOnlyWhenItIsItsOwnLastComponent) {
  const struct {
    const char *given;
    const char *environment;  // null: unset
    const char *chosen;
  } cases[] = {
      {nullptr, nullptr, "~"}, {".bak", nullptr, ".bak"},   {"x/", nullptr, "x/"},
      {"/x", nullptr, "~"},    {"a/b", nullptr, "~"},       {"/", nullptr, "~"},
      {"", nullptr, "~"},      {nullptr, ".orig", ".orig"}, {nullptr, "a/b", "~"},
      {nullptr, "", "~"},      {".new", ".orig", ".new"},
  };
  for (const auto &c : cases) {
    if (c.environment)
      setenv("SIMPLE_BACKUP_SUFFIX", c.environment, 1);
    else
      unsetenv("SIMPLE_BACKUP_SUFFIX");
    choose_backup_suffix(c.given);
    EXPECT_STREQ(simple_backup_suffix, c.chosen)
        << (c.given ? c.given : "(none)") << " / " << (c.environment ? c.environment : "(unset)");
  }
  // The variable and the chosen suffix belong to the whole process. Putting both back keeps tests
  // that expect names such as "f~" independent of the order in which they run.
  unsetenv("SIMPLE_BACKUP_SUFFIX");
  choose_backup_suffix(nullptr);
}

// Numbers compare by value, not as text: with 99 and 100 present the next is 101. Gaps are not
// filled, so 1, 3 and 9 give 10. A number with a leading zero does not count, nor do names with
// text after the last tilde, without digits, or of another file; those rows start at 1.
TEST(NumberedBackups, NextNumberFollowsTheHighestExisting) {
  const struct {
    std::vector<std::string> existing;
    const char *expected;
  } cases[] = {
      {{}, "f.~1~"},
      {{"f.~1~"}, "f.~2~"},
      {{"f.~9~"}, "f.~10~"},
      {{"f.~1~", "f.~3~", "f.~9~"}, "f.~10~"},
      {{"f.~1~", "f.~3~", "f.~9~", "f.~12~"}, "f.~13~"},
      {{"f.~09~"}, "f.~1~"},
      {{"f.~99~", "f.~100~"}, "f.~101~"},
      {{"f.~199~"}, "f.~200~"},
      {{"f.~2~x", "f.~a~", "f.~~", "g.~5~", "ff.~7~", "f~"}, "f.~1~"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    for (const std::string &name : c.existing) write_file(dir / name, "old " + name);
    write_file(dir / "f", "current");
    EXPECT_EQ(backup_in(dir.path(), "f", numbered_backups), c.expected);
    EXPECT_EQ(read_file(dir / c.expected), "current");
    EXPECT_EQ(access((dir / "f").c_str(), F_OK), -1);
    for (const std::string &name : c.existing)
      EXPECT_EQ(read_file(dir / name), "old " + name) << "clobbered " << name;
  }
}

TEST(NumberedBackups, ExistingTypeIsSimpleUntilNumberedBackupsExist) {
  temp_dir dir;
  write_file(dir / "f~", "older simple backup");
  write_file(dir / "f", "one");
  EXPECT_EQ(backup_in(dir.path(), "f", numbered_existing_backups), "f~");
  EXPECT_EQ(read_file(dir / "f~"), "one");

  // One numbered backup is enough to switch the existing type over: 4 is followed by 5, and "f~"
  // keeps the "one" it received in the first round.
  write_file(dir / "f.~4~", "numbered");
  write_file(dir / "f", "two");
  EXPECT_EQ(backup_in(dir.path(), "f", numbered_existing_backups), "f.~5~");
  EXPECT_EQ(read_file(dir / "f.~5~"), "two");
  EXPECT_EQ(read_file(dir / "f~"), "one");
}

TEST(SimpleBackups, SuffixReplacesAnOlderBackup) {
  temp_dir dir;
  choose_backup_suffix(".bak");
  write_file(dir / "f", "new");
  write_file(dir / "f.bak", "old");
  EXPECT_EQ(backup_in(dir.path(), "f", simple_backups), "f.bak");
  EXPECT_EQ(read_file(dir / "f.bak"), "new");
  choose_backup_suffix("~");
}

// The search for numbers looks in the file's own directory, so "f.~2~" in sub leads to 3. The
// trailing slash is dropped before the suffix is added; otherwise "d/" would give a name inside d
// instead of "d~".
TEST(Backups, NamesKeepTheDirectoryPartAndDropTrailingSlashes) {
  temp_dir dir;
  mkdir((dir / "sub").c_str(), 0755);
  write_file(dir / "sub/f", "x");
  write_file(dir / "sub/f.~2~", "y");
  EXPECT_EQ(backup_in(dir.path(), "sub/f", numbered_backups), "sub/f.~3~");
  mkdir((dir / "d").c_str(), 0755);
  EXPECT_EQ(backup_in(dir.path(), "d/", simple_backups), "d~");
  EXPECT_TRUE(S_ISDIR(status_of(dir / "d~").st_mode));
}

TEST(Backups, MissingFileGivesENOENT) {
  temp_dir dir;
  for (backup_type type : {simple_backups, numbered_existing_backups, numbered_backups})
    EXPECT_EQ(backup_in(dir.path(), "absent", type), "errno " + std::to_string(ENOENT));
}

TEST(Backups, LongNamesAreCutToTheDirectoryLimit) {
  temp_dir dir;
  if (pathconf(dir.path().c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "the temporary directory's name limit is not 255";
  // The longest backup name expected here is 254 bytes. The ending ".~1~" adds four, so 249 gives
  // 253 and fits, while 251 gives 255 and falls back to the simple name. At 254 even the simple
  // name would have 255 bytes, so one byte of the original is given up for the "~".
  const struct {
    std::size_t length;
    backup_type type;
    std::size_t kept;  // bytes of the name before the "~"
  } cases[] = {
      {251, numbered_backups, 251},           // f.~1~ would be 255 > 254
      {249, numbered_backups, 0},             // 254 bytes: fits, numbered
      {252, numbered_existing_backups, 252},  // simple name of 253 bytes fits
      {254, numbered_existing_backups, 253},  // 255 bytes: cut to 253 + "~"
  };
  for (const auto &c : cases) {
    std::string name(c.length, 'n');
    write_file(dir / name, "data");
    std::string expected = c.kept ? std::string(c.kept, 'n') + "~" : name + ".~1~";
    EXPECT_EQ(backup_in(dir.path(), name.c_str(), c.type), expected) << c.length;
    EXPECT_EQ(read_file(dir / expected), "data");
    unlink((dir / expected).c_str());
  }
}

// Where the directory cannot be listed, the taken numbers are found by trying them in turn, and
// the name limit is still the directory's own.
TEST(NumberedBackups, UnreadableDirectoryTriesNumbersInTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the ordinary user's directory";
  temp_dir dir;
  chmod(dir.path().c_str(), 0733);  // others may enter and rename, not list
  write_file(dir / "f.~1~", "one");
  write_file(dir / "f.~2~", "two");
  // The gaps matter: trying numbers in turn stops at the first free one, so f takes 3 although 9
  // exists, and g takes 1. A listing would have led to 10 for both.
  for (const char *name : {"f.~9~", "g.~9~"}) write_file(dir / name, "nine");
  const std::string long_name(251, 'n');
  for (const std::string &name : {std::string("f"), std::string("g"), long_name}) {
    write_file(dir / name, "current");
    ASSERT_EQ(chown((dir / name).c_str(), kitbox::testing::nobody_uid, -1), 0);
  }
  captured run = run_captured(
      [&] {
        for (const std::string &name : {std::string("f"), std::string("g"), long_name})
          printf("%s\n", backup_in(".", name.c_str(), numbered_backups).c_str());
        return 0;
      },
      {dir.path(), true});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "f.~3~\ng.~1~\n" + long_name + "~\n");
  EXPECT_EQ(read_file(dir / "f.~1~"), "one");
  EXPECT_EQ(read_file(dir / "f.~2~"), "two");
  EXPECT_EQ(read_file(dir / "f.~3~"), "current");
}

// EEXIST means a rival took the name only for a no-replace rename; a replacing rename that
// reports it would report it again, so the backup fails at once instead of retrying.
TEST(Backups, ReplacingRenameReportingEexistIsNotRetried) {
  for (backup_type type : {simple_backups, numbered_existing_backups}) {
    temp_dir dir;
    write_file(dir / "f", "current");
    replacing_renames_to_refuse = 5;  // a bound, so that a retrying loop still ends
    replacing_renames_refused = 0;
    std::string result = backup_in(dir.path(), "f", type);
    replacing_renames_to_refuse = 0;
    EXPECT_EQ(result, "errno " + std::to_string(EEXIST)) << type;
    // A single refusal shows that the call gave up at once. A retrying loop would have used up the
    // allowance of 5 and then succeeded on its sixth attempt.
    EXPECT_EQ(replacing_renames_refused, 1) << type;
    EXPECT_EQ(read_file(dir / "f"), "current") << type;
  }
}

// Without renameat2 the backup is made by hand; a stand-in that reports ENOENT for a file that
// is there must not pass for "nothing to back up".
TEST(Backups, WithoutRenameat2TheBackupIsStillMade) {
  for (int unsupported : {EINVAL, ENOSYS, EOPNOTSUPP, ENOENT}) {
    temp_dir dir;
    write_file(dir / "f", "current");
    write_file(dir / "f.~1~", "older");
    no_replace_renames_fail_with = unsupported;
    std::string result = backup_in(dir.path(), "f", numbered_backups);
    no_replace_renames_fail_with = 0;
    EXPECT_EQ(result, "f.~2~") << unsupported;
    EXPECT_EQ(read_file(dir / "f.~2~"), "current") << unsupported;
    EXPECT_EQ(read_file(dir / "f.~1~"), "older") << unsupported;
    EXPECT_EQ(directory_names(dir.path()), (std::set<std::string>{"f.~1~", "f.~2~"}));
  }
}

TEST(RenameAtFlags, NoReplaceRefusesAnExistingName) {
  temp_dir dir;
  dir_fd fd(dir.path());
  // The same steps run through both functions, so the emulation is held to the results of the real
  // call. Each round ends with only "b" left, which is removed to give the next round the same
  // start.
  for (auto rename_fn : {rename_at_flags, emulated_rename_at_flags}) {
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    errno = 0;
    EXPECT_EQ(rename_fn(fd.fd, "a", fd.fd, "b", rename_no_replace), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir / "b"), "b");
    EXPECT_EQ(rename_fn(fd.fd, "a", fd.fd, "c", rename_no_replace), 0);
    EXPECT_EQ(read_file(dir / "c"), "a");
    EXPECT_EQ(rename_fn(fd.fd, "c", fd.fd, "b", rename_replace), 0);
    EXPECT_EQ(read_file(dir / "b"), "a");
    unlink((dir / "b").c_str());
  }
}

TEST(RenameAtFlags, EmulationKeepsTheTrailingSlashRules) {
  temp_dir dir;
  dir_fd fd(dir.path());
  // The table ends with the one move that succeeds, because it takes "dir" away and the check
  // after the loop looks for "moved". The refused moves leave "file" and "dir" in place, so on
  // later rounds mkdir just fails on the directory already there.
  const struct {
    const char *old_name;
    const char *new_name;
    unsigned int flags;
    int error;  // 0: succeeds
  } cases[] = {
      {"file", "other/", rename_replace, ENOENT}, {"file", "dir/", rename_replace, EISDIR},
      {"file/", "x", rename_replace, ENOTDIR},    {"dir/", "file", rename_replace, ENOTDIR},
      {"file", "dir", rename_no_replace, EEXIST}, {"file", "x", 2, EOPNOTSUPP},
      {"dir/", "moved/", rename_no_replace, 0},
  };
  for (const auto &c : cases) {
    write_file(dir / "file", "f");
    mkdir((dir / "dir").c_str(), 0755);
    errno = 0;
    int result = emulated_rename_at_flags(fd.fd, c.old_name, fd.fd, c.new_name, c.flags);
    EXPECT_EQ(result, c.error ? -1 : 0) << c.old_name << " -> " << c.new_name;
    EXPECT_EQ(c.error ? errno : 0, c.error) << c.old_name << " -> " << c.new_name;
  }
  EXPECT_TRUE(S_ISDIR(status_of(dir / "moved").st_mode));
}

// Another process keeps taking numbered names while this one backs up: every backup must land
// on a name of its own, and nothing the other process made may be replaced.
TEST(NumberedBackups, RacingWritersNeverReplaceEachOther) {
  temp_dir dir;
  constexpr int rival_names = 400;
  constexpr int own_backups = 200;
  write_file(dir / "seed", "rival");
  pid_t rival = fork();
  // link fails when the name exists, so the rival claims a number in one step and cannot replace a
  // backup itself. The bound on n ends the loop even if links keep failing. _exit leaves without
  // running the destructors inherited from the parent, which would remove the directory still in
  // use.
  if (rival == 0) {
    int taken = 0;
    for (int n = 1; taken < rival_names && n < 100000; n++) {
      std::string name = dir / ("f.~" + std::to_string(n) + "~");
      if (link((dir / "seed").c_str(), name.c_str()) == 0) taken++;
    }
    _exit(0);
  }
  std::set<std::string> mine;
  for (int i = 0; i < own_backups; i++) {
    write_file(dir / "f", "mine " + std::to_string(i));
    std::string name = backup_in(dir.path(), "f", numbered_backups);
    ASSERT_EQ(name.rfind("f.~", 0), 0u) << name;
    EXPECT_TRUE(mine.insert(name).second) << "reused " << name;
  }
  int status;
  waitpid(rival, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));

  // The contents tell who made each file, since the rival's names are all links to "seed". The
  // totals catch what the checks by name cannot: a replaced file would leave fewer than 400 rival
  // or 200 own entries.
  int rivals = 0, own = 0;
  for (const std::string &name : directory_names(dir.path())) {
    if (name == "seed") continue;
    std::string content = read_file(dir / name);
    if (content == "rival") {
      rivals++;
      EXPECT_EQ(mine.count(name), 0u) << name << " holds the rival's data";
    } else {
      own++;
      EXPECT_EQ(mine.count(name), 1u) << name;
    }
  }
  EXPECT_EQ(rivals, rival_names);
  EXPECT_EQ(own, own_backups);
}

}  // namespace
