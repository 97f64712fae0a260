// Creating ancestors one component at a time, keeping the working directory, and the
// directory-mode operand with its owner and mode.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fs_fixtures.h"
#include "kitbox/install_dir.h"
#include "kitbox/mkancesdirs.h"
#include "testing/process.h"

namespace {

using kitbox::fixtures::cwd_is;
using kitbox::fixtures::diagnostic;
using kitbox::fixtures::isolated;
using kitbox::fixtures::isolated_as_nobody;
using kitbox::fixtures::stat_of;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

bool is_dir(const std::string &path) { return S_ISDIR(stat_of(path).st_mode); }
// Relies on stat_of giving mode 0 for a missing name. The mode of an existing one is never 0, even
// with no permissions, because it includes the file type.
bool exists(const std::string &path) { return stat_of(path).st_mode != 0; }
// Drops the file type and keeps the permissions with the set-ID and sticky bits, so a directory's
// 040755 becomes 0755.
mode_t mode_of(const std::string &path) { return stat_of(path).st_mode & 07777; }

// The code under test runs in a child of this process, so the announcement carries this test
// program's name, in full and not shortened.
std::string announcement(const std::string &name) {
  return std::string(program_invocation_name) + ": creating directory '" + name + "'\n";
}

// Common ground for the tests: a temporary directory, and run(), which does the work in a child so
// that changes of working directory or user never reach the test process.
class Dirs : public ::testing::Test {
 protected:
  // Some tests act as uid 65534, which has to be able to pass through this directory.
  void SetUp() override { ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); }

  // Runs fn in a child whose working directory is start; collects standard output and error.
  int run(const std::string &start, const std::function<int()> &fn, bool as_nobody = false) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // 99 reports that the start directory could not be entered; fn has then not run.
    auto body = [&] { return chdir(start.c_str()) == 0 ? fn() : 99; };
    int status = as_nobody ? isolated_as_nobody(body) : isolated(body);
    // Both strings are replaced at every run, so a test that loops over cases has to check them
    // before the next round or sees only the last.
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }

  temp_dir dir;
  std::string out, err;
};

// make_ancestor_dirs on a writable copy of the name, checking that the name is restored.
long ancestors(const char *name, savewd *wd, bool verbose) {
  // make_ancestor_dirs wants a writable name, which a string literal is not.
  char *copy = strdup(name);
  long result = make_ancestor_dirs(copy, wd, verbose);
  bool restored = std::strcmp(copy, name) == 0;
  free(copy);
  // -100 cannot be taken for an offset or for the -1 of a failure, so a name left altered fails
  // every caller's check.
  return restored ? result : -100;
}

// Each case runs from start, but all share one tree. The expected offset counts from the beginning
// of the name as given, repeated slashes and dots included: in "p//q///r" the r is at 7, and in
// "../exists/n/" the n is at 10.
TEST_F(Dirs, AncestorTable) {
  // 0700 differs from the 0755 expected of new ancestors, so the last check can tell whether an
  // existing one was touched.
  ASSERT_EQ(mkdir((dir / "exists").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "start").c_str(), 0755), 0);
  struct {
    const char *name;
    long offset;  // of the last component
    // Unused places are null, and the check below stops at the first of them.
    const char *made[3];
    const char *not_made;
  } cases[] = {
      {"a/./b/c", 6, {"start/a", "start/a/b"}, "start/a/b/c"},
      {"../x/y", 5, {"x"}, "x/y"},
      {"plain", 0, {}, "start/plain"},
      {"p//q///r", 7, {"start/p", "start/p/q"}, "start/p/q/r"},
      {"../exists/n/", 10, {}, "exists/n"},  // trailing slashes belong to the target
      {"./d/f", 4, {"start/d"}, "start/d/f"},
  };
  for (const auto &c : cases) {
    int status = run(dir / "start", [&] {
      savewd wd;
      savewd_init(&wd);
      long offset = ancestors(c.name, &wd, false);
      // Making the ancestors may leave the process inside the deepest one; the restore has to
      // bring it back before the working directory is compared.
      int restored = savewd_restore(&wd, 0);
      savewd_finish(&wd);
      if (restored != 0 || !cwd_is(dir / "start")) return 50;
      // 50 means the working directory was lost. A wrong offset is carried in the status, so 4
      // shows as 64 and a failure's -1 as 59.
      return offset == c.offset ? 0 : 60 + static_cast<int>(offset);
    });
    EXPECT_EQ(status, 0) << c.name;
    for (const char *made : c.made) {
      if (!made) break;
      EXPECT_TRUE(is_dir(dir / made)) << c.name << ": " << made;
      EXPECT_EQ(mode_of(dir / made), 0755u) << c.name << ": " << made;
    }
    // The last component is the caller's to create, so it must still be missing.
    EXPECT_FALSE(exists(dir / c.not_made)) << c.name;
  }
  EXPECT_EQ(mode_of(dir / "exists"), 0700u) << "existing ancestors are left alone";
}

// The last component is one letter, so its offset is the length less one. Just p and p/q are
// announced, each with the whole name up to it: the temporary directory was there already, and r
// is the target.
TEST_F(Dirs, AbsoluteNameAndVerboseAnnouncements) {
  std::string target = dir / "p/q/r";
  int status = run(dir.path(), [&] {
    savewd wd;
    savewd_init(&wd);
    long offset = ancestors(target.c_str(), &wd, true);
    savewd_restore(&wd, 0);
    savewd_finish(&wd);
    return offset == static_cast<long>(target.size() - 1) ? 0 : 10;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, announcement(dir / "p") + announcement(dir / "p/q"));
  EXPECT_TRUE(is_dir(dir / "p/q"));
  EXPECT_FALSE(exists(target));
}

TEST_F(Dirs, AncestorThatIsAFile) {
  write_file(dir / "f", "");
  int status = run(dir.path(), [&] {
    savewd wd;
    savewd_init(&wd);
    // Cleared first, so that an ENOTDIR left from earlier cannot pass the test.
    errno = 0;
    long offset = ancestors("f/x/y", &wd, false);
    // Saved at once, because restoring and finishing may change errno.
    int e = errno;
    savewd_restore(&wd, 0);
    savewd_finish(&wd);
    return offset == -1 && e == ENOTDIR ? 0 : 10;
  });
  EXPECT_EQ(status, 0);
}

// The component is missing only because it could not be made, so the caller needs the first error;
// a plain "no such file" would hide the reason.
TEST_F(Dirs, MkdirErrorWinsOverTheMissingComponent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  // nobody cannot create in a root-owned 0755 directory: EACCES from mkdir, ENOENT from chdir.
  int status = run(
      dir.path(),
      [&] {
        savewd wd;
        savewd_init(&wd);
        errno = 0;
        long offset = ancestors("new/x", &wd, false);
        int e = errno;
        savewd_restore(&wd, 0);
        savewd_finish(&wd);
        return offset == -1 && e == EACCES ? 0 : 10;
      },
      true);
  EXPECT_EQ(status, 0);
}

TEST_F(Dirs, ParentsKeepingTheWorkingDirectory) {
  struct {
    const char *dst;
    bool ok;
    const char *made;
  } cases[] = {
      {"k/l/file", true, "k/l"},
      {"k/l/file", true, "k/l"},  // again: everything exists
      {"plainfile/x/file", false, nullptr},
  };
  write_file(dir / "plainfile", "");
  for (const auto &c : cases) {
    int status = run(dir.path(), [&] {
      // The status carries two answers: the units tell whether the parents were made, the ten
      // whether the working directory was kept. Success is 11 and a proper failure 10.
      bool ok = make_parents_keeping_wd(c.dst, true);
      return (ok ? 1 : 0) + (cwd_is(dir.path()) ? 10 : 0);
    });
    EXPECT_EQ(status, (c.ok ? 1 : 0) + 10) << c.dst;
    if (c.made) {
      EXPECT_TRUE(is_dir(dir / c.made)) << c.dst;
    }
    // The message names the whole destination, although it is the first component, a regular file,
    // that stands in the way.
    EXPECT_EQ(
        err, c.ok ? "" : diagnostic(std::string("cannot create directory '") + c.dst + "': Not a directory"));
  }
}

// Later relative names (a strip program's, say) must still resolve from where the caller
// started, also when the destination is absolute.
TEST_F(Dirs, AbsoluteNamesKeepTheWorkingDirectoryToo) {
  std::string dst = dir / "abs/deep/file";
  int status = run(dir.path(), [&] {
    bool ok = make_parents_keeping_wd(dst.c_str(), false);
    return (ok ? 1 : 0) + (cwd_is(dir.path()) ? 10 : 0);
  });
  // 11 is success plus an unchanged working directory, in the encoding of the test above.
  EXPECT_EQ(status, 11);
  EXPECT_TRUE(is_dir(dir / "abs/deep"));
}

// Runs the same functions as uid 65534 from a directory that user cannot read. The work is then
// left to a child process, and its outcome has to find its way back to the caller.
class UnreadableWorkingDirectory : public Dirs {
 protected:
  void SetUp() override {
    // Overriding replaces the base version, so it is called by hand; it opens the temporary
    // directory to uid 65534. A skip or a failed assertion in here also keeps the test body from
    // running.
    Dirs::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
    locked = dir / "locked";
    ASSERT_TRUE(kitbox::fixtures::make_unreadable_dir(locked));
  }
  std::string locked;
};

TEST_F(UnreadableWorkingDirectory, ParentsAreMadeByAChild) {
  write_file(locked + "/file", "");
  ASSERT_EQ(chown((locked + "/file").c_str(), nobody_uid, nobody_gid), 0);
  struct {
    const char *dst;
    bool ok;
  } cases[] = {{"a/b/c", true}, {"file/b/c", false}};
  for (auto c : cases) {
    int status = run(
        locked,
        [&] {
          bool ok = make_parents_keeping_wd(c.dst, false);
          return (ok ? 1 : 0) + (cwd_is(locked) ? 10 : 0);
        },
        true);
    EXPECT_EQ(status, (c.ok ? 1 : 0) + 10) << c.dst;
  }
  EXPECT_TRUE(is_dir(locked + "/a/b"));
  // The owner shows that the directory was made with the rights of uid 65534 and not by root.
  EXPECT_EQ(stat_of(locked + "/a").st_uid, nobody_uid);
  // Standard error is that of the last run, the one for "file/b/c".
  EXPECT_EQ(err, diagnostic("cannot create directory 'file/b/c': Not a directory"));
}

TEST_F(UnreadableWorkingDirectory, InstallDirOperandInAChild) {
  write_file(locked + "/file", "");
  struct {
    const char *operand;
    int child_status;
  } cases[] = {{"p/q", 0}, {"file/sub", 1}};
  for (auto c : cases) {
    int status = run(
        locked,
        [&] {
          savewd wd;
          savewd_init(&wd);
          // In order: the mode, the mode bits it speaks for, owner, group, and whether to
          // announce. An id of -1 leaves that id alone, as with chown.
          install_dir_options o{0750, 07777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), false};
          // The parent's part succeeds at once; the child's verdict arrives through the restore.
          int result = make_install_dir(c.operand, &wd, o);
          int restored = savewd_restore(&wd, result);
          savewd_finish(&wd);
          // Keeps the three answers apart. For "file/sub" the call itself gives 0, the restore 1
          // and the kept directory 10, so 11; a failure reported by the call directly would show
          // as 100 or more.
          return result * 100 + restored + (cwd_is(locked) ? 10 : 0);
        },
        true);
    EXPECT_EQ(status, c.child_status + 10) << c.operand;
  }
  EXPECT_TRUE(is_dir(locked + "/p/q"));
  EXPECT_EQ(mode_of(locked + "/p/q"), 0750u);
}

// make_install_dir cases, each run from dir in a child; checks are made afterwards.
struct install_case {
  const char *what;
  const char *operand;
  install_dir_options options;
  int result;
  const char *message;  // standard error, %s replaced by the operand; null: nothing
};

// All cases run before the modes are checked, in one shared directory, so each needs an operand of
// its own. The case that gives an owner is passed over unless run by root.
TEST_F(Dirs, InstallDirTable) {
  const uid_t keep_uid = static_cast<uid_t>(-1);
  const gid_t keep_gid = static_cast<gid_t>(-1);
  write_file(dir / "regular", "");
  ASSERT_EQ(mkdir((dir / "existing").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "setgid").c_str(), 0755), 0);
  // The special bit is set by chmod because mkdir need not honour it.
  ASSERT_EQ(chmod((dir / "setgid").c_str(), 02700), 0);

  install_case cases[] = {
      {"new with parents", "n1/n2/n3", {0755, 07777, keep_uid, keep_gid, false}, 0, nullptr},
      {"exact mode whatever mkdir gives", "m1", {0775, 07777, keep_uid, keep_gid, false}, 0, nullptr},
      {"existing directory gets the mode", "existing", {0751, 07777, keep_uid, keep_gid, false}, 0, nullptr},
      {"unmentioned set-group-ID bit is kept",
       "setgid",
       {0755, 01777, keep_uid, keep_gid, false},
       0,
       nullptr},
      {"regular file",
       "regular",
       {0755, 07777, keep_uid, keep_gid, false},
       1,
       "cannot create directory '%s': File exists"},
      {"below a regular file",
       "regular/sub",
       {0755, 07777, keep_uid, keep_gid, false},
       1,
       "cannot create directory '%s': Not a directory"},
      {"owner given", "owned", {0755, 07777, nobody_uid, nobody_gid, false}, 0, nullptr},
  };
  for (const auto &c : cases) {
    if (c.options.owner != keep_uid && geteuid() != 0) continue;
    int status = run(dir.path(), [&] {
      savewd wd;
      savewd_init(&wd);
      int result = make_install_dir(c.operand, &wd, c.options);
      savewd_restore(&wd, result);
      savewd_finish(&wd);
      return result;
    });
    EXPECT_EQ(status, c.result) << c.what;
    std::string expected;
    if (c.message) {
      expected = c.message;
      // Replaces the two characters of "%s". Each message in the table must contain it: otherwise
      // find returns npos and replace throws.
      expected.replace(expected.find("%s"), 2, c.operand);
      expected = diagnostic(expected);
    }
    EXPECT_EQ(err, expected) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
  EXPECT_EQ(mode_of(dir / "n1"), 0755u);
  EXPECT_EQ(mode_of(dir / "n1/n2/n3"), 0755u);
  // Under a umask of 022 mkdir alone would give 0755, so the group's write bit shows that the mode
  // was set exactly.
  EXPECT_EQ(mode_of(dir / "m1"), 0775u);
  EXPECT_EQ(mode_of(dir / "existing"), 0751u);
  // It began as 02700. The requested 0755 speaks only for the bits in 01777, so 02000 lies outside
  // them and survives, giving 02755.
  EXPECT_EQ(mode_of(dir / "setgid"), 02755u);
  if (geteuid() == 0) {
    EXPECT_EQ(mode_of(dir / "owned"), 0755u);
    EXPECT_EQ(stat_of(dir / "owned").st_uid, nobody_uid);
    EXPECT_EQ(stat_of(dir / "owned").st_gid, nobody_gid);
  }
}

TEST_F(Dirs, VerboseInstallDirAnnouncesEveryDirectoryMade) {
  int status = run(dir.path(), [&] {
    savewd wd;
    savewd_init(&wd);
    install_dir_options o{0755, 07777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true};
    int result = make_install_dir("p/q/r", &wd, o);
    // An existing one is not announced.
    savewd_restore(&wd, result);
    // Adding the second result keeps a failure of either call visible in the status. The output
    // expected below lists each directory once, so this call must print nothing.
    result += make_install_dir("p/q/r", &wd, o);
    savewd_restore(&wd, result);
    savewd_finish(&wd);
    return result;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, announcement("p") + announcement("p/q") + announcement("p/q/r"));
}

TEST_F(Dirs, RelativeOperandAfterARestoreFailure) {
  int status = run(dir.path(), [&] {
    savewd wd;
    savewd_init(&wd);
    // Puts the state by hand where an earlier failed return to the working directory would leave
    // it. A relative name then has no known starting point and is refused with the stored error,
    // while an absolute one does not depend on it.
    wd.state = savewd::error_state;
    wd.val.errnum = ESTALE;
    install_dir_options o{0755, 07777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), false};
    int relative = make_install_dir("rel", &wd, o);
    std::string absolute = dir / "abs";
    int absolute_result = make_install_dir(absolute.c_str(), &wd, o);
    // 10 means that the relative name failed and the absolute one succeeded.
    return relative * 10 + absolute_result;
  });
  EXPECT_EQ(status, 10);
  EXPECT_EQ(err, diagnostic("cannot create directory 'rel': Stale file handle"));
  EXPECT_FALSE(exists(dir / "rel"));
  EXPECT_TRUE(is_dir(dir / "abs"));
}

// The directory exists and belongs to root, so there is nothing to create, and what fails is
// changing it. Asking for an owner alters the wording, even though 0 is the owner it already has.
TEST_F(Dirs, PermissionFailureOfAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  ASSERT_EQ(mkdir((dir / "roots").c_str(), 0700), 0);
  // A separate chmod gives exactly 0755 under any umask, and the final check depends on that
  // value.
  ASSERT_EQ(chmod((dir / "roots").c_str(), 0755), 0);
  struct {
    uid_t owner;
    const char *message;
  } cases[] = {
      {static_cast<uid_t>(-1), "cannot change permissions of 'roots': Operation not permitted"},
      {0, "cannot change owner and permissions of 'roots': Operation not permitted"},
  };
  for (auto c : cases) {
    int status = run(
        dir.path(),
        [&] {
          savewd wd;
          savewd_init(&wd);
          install_dir_options o{0700, 07777, c.owner, static_cast<gid_t>(-1), false};
          int result = make_install_dir("roots", &wd, o);
          savewd_finish(&wd);
          return result;
        },
        true);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, diagnostic(c.message));
  }
  // Both attempts asked for 0700, and neither may have changed anything.
  EXPECT_EQ(mode_of(dir / "roots"), 0755u);
}

}  // namespace
