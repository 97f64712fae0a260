// The copy engine on real files: refusals, backups and removal, the created-destinations set,
// special files, verbose lines, the undo of a backup, same_name_at and the option invariants.
#include "install/copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_test_support.h"
#include "kitbox/hash.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

using namespace install_copy_test;
using kitbox::testing::exists;
using kitbox::testing::nobody_gid;
using kitbox::testing::nobody_uid;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

// copy_one of src onto dst (names relative to the working directory, dst_dirfd AT_FDCWD).
captured install_one(const std::string &src, const std::string &dst, const copy_options &options,
                     const child_setup &setup) {
  // Both steps run in the child, so relative names resolve against setup.cwd and a failed check or
  // an exit inside the library ends the child, not the test program. A true result from copy_one
  // becomes status 0 and a false one status 1.
  return run_captured(
      [&] {
        // Checked before the copy. A broken option set aborts, which shows as status -1 with a
        // signal and so cannot pass for the status 1 of a refused copy.
        valid_options(&options);
        // The destination name is given twice: once to be resolved against the directory
        // descriptor, once as the name shown in messages. With AT_FDCWD the two are the same
        // string.
        return copy_one(src.c_str(), {AT_FDCWD, dst.c_str(), dst.c_str()}, &options) ? 0 : 1;
      },
      setup);
}

// Starts from the defaults and changes only these two fields, so a test that differs in anything
// else sets it on the returned copy.
copy_options with_backups(backup_type type, bool verbose = false) {
  copy_options options = install_copy_defaults();
  options.backup_type = type;
  options.verbose = verbose;
  return options;
}

// The rows share one directory, which works only because a refused copy must leave the files as
// they were. A row that changed something would disturb the rows after it.
TEST(CopyOne, RefusesSourcesItCannotOrMustNotCopy) {
  temp_dir dir;
  write_file(dir / "f", "data");
  mkdir((dir / "d").c_str(), 0755);
  mkdir((dir / "target").c_str(), 0755);
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  // Copying a file onto itself is refused with backups as well, whether it is reached by the same
  // name, by './f' or through the symbolic link. For the directory 'target' the backup type
  // changes the message: without backups the overwrite is refused, with simple backups it is the
  // removal that fails.
  const struct {
    const char *src;
    const char *dst;
    backup_type backups;
    std::string err;
  } cases[] = {
      {"missing", "x", no_backups, "cannot stat 'missing': No such file or directory"},
      {"d", "x", no_backups, "omitting directory 'd'"},
      {"f", "f", no_backups, "'f' and 'f' are the same file"},
      {"f", "f", simple_backups, "'f' and 'f' are the same file"},
      {"f", "f", numbered_existing_backups, "'f' and 'f' are the same file"},
      {"f", "f", numbered_backups, "'f' and 'f' are the same file"},
      {"f", "./f", no_backups, "'f' and './f' are the same file"},
      {"link", "f", no_backups, "'link' and 'f' are the same file"},
      {"link", "f", simple_backups, "'link' and 'f' are the same file"},
      {"link", "link", no_backups, "'link' and 'link' are the same file"},
      {"f", "target", no_backups, "cannot overwrite directory 'target' with non-directory 'f'"},
      {"f", "target", simple_backups, "cannot remove 'target': Is a directory"},
      {"f", "f/x", no_backups, "cannot stat 'f/x': Not a directory"},
      {"f", "nodir/x", no_backups, "cannot create regular file 'nodir/x': No such file or directory"},
  };
  for (const auto &c : cases) {
    captured run = install_one(c.src, c.dst, with_backups(c.backups), {dir.path()});
    EXPECT_EQ(run.status, 1) << c.src << " -> " << c.dst;
    EXPECT_EQ(run.err, diagnostic(c.err)) << c.src << " -> " << c.dst;
    // Checked after each row, so a damaged source is reported close to the case that caused it.
    EXPECT_EQ(read_file(dir / "f"), "data");
  }
  EXPECT_TRUE(S_ISLNK(status_of(dir / "link").st_mode));
  // The contents alone would not show that 'f' had been removed and written again. 'hard' holds on
  // to the original inode, so equal numbers prove that 'f' is still that file.
  EXPECT_EQ(status_of(dir / "hard").st_ino, status_of(dir / "f").st_ino);
}

// Two hard links to one inode are not refused as the same file when their names differ. The
// destination name is detached from the shared inode and gets a new one, while the source keeps
// its data.
TEST(CopyOne, OverwritesAnotherHardLinkWithANewFile) {
  for (backup_type type : {no_backups, numbered_backups}) {
    temp_dir dir;
    write_file(dir / "src", "shared");
    ASSERT_EQ(link((dir / "src").c_str(), (dir / "dst").c_str()), 0);
    captured run = install_one("src", "dst", with_backups(type), {dir.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(status_of(dir / "dst").st_ino, status_of(dir / "src").st_ino);
    EXPECT_EQ(read_file(dir / "dst"), "shared");
    EXPECT_EQ(read_file(dir / "src"), "shared");
    // The new file has mode 0600 under the default options. The fifo test below gets the same from
    // a source of mode 0640, so these bits are not taken from the source.
    EXPECT_EQ(status_of(dir / "dst").st_mode & 07777, 0600u);
  }
}

TEST(CopyOne, VerboseLinesForRemovalAndBackups) {
  // A removal has a line of its own, while a backup is added to the copy line and no 'removed'
  // line appears. Numbered backups go one past the number found: with 'dst.~4~' present the next
  // is 'dst.~5~'. The existing-numbered type falls back to 'dst~' here, as the directory holds no
  // numbered backup.
  const struct {
    backup_type type;
    std::vector<std::string> existing;
    std::string out;
    const char *backup;  // where the old destination went, or null
  } cases[] = {
      {no_backups, {"dst"}, "removed 'dst'\n'src' -> 'dst'\n", nullptr},
      {no_backups, {}, "'src' -> 'dst'\n", nullptr},
      {simple_backups, {"dst"}, "'src' -> 'dst' (backup: 'dst~')\n", "dst~"},
      {simple_backups, {}, "'src' -> 'dst'\n", nullptr},
      {numbered_backups, {"dst", "dst.~4~"}, "'src' -> 'dst' (backup: 'dst.~5~')\n", "dst.~5~"},
      {numbered_existing_backups, {"dst", "dst~"}, "'src' -> 'dst' (backup: 'dst~')\n", "dst~"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    write_file(dir / "src", "new");
    for (const std::string &name : c.existing) write_file(dir / name, "old");
    captured run = install_one("src", "dst", with_backups(c.type, true), {dir.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "dst"), "new");
    if (c.backup) {
      EXPECT_EQ(read_file(dir / c.backup), "old");
    }
  }
}

TEST(CopyOne, BackupNameKeepsTheDestinationsDirectoryPart) {
  temp_dir dir;
  mkdir((dir / "sub").c_str(), 0755);
  write_file(dir / "src", "new");
  write_file(dir / "sub/dst", "old");
  captured run = run_captured(
      [&] {
        copy_options options = with_backups(simple_backups, true);
        // Opened inside the child because 'sub' is relative to the child's working directory. The
        // name 'dst' is then resolved against this descriptor, and 'sub/dst' serves for the
        // messages.
        int sub = open("sub", O_RDONLY | O_DIRECTORY);
        return copy_one("src", {sub, "dst", "sub/dst"}, &options) ? 0 : 1;
      },
      {dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "'src' -> 'sub/dst' (backup: 'sub/dst~')\n");
  EXPECT_EQ(read_file(dir / "sub/dst~"), "old");
}

// The source 'dst~' is exactly the name a simple backup of 'dst' would take, so making the backup
// would destroy the data to be copied. The existing-numbered type picks the same name because
// there is no numbered backup. Both files must survive the refusal.
TEST(CopyOne, RefusesABackupThatWouldReplaceTheSource) {
  for (backup_type type : {simple_backups, numbered_existing_backups}) {
    temp_dir dir;
    write_file(dir / "dst", "current");
    write_file(dir / "dst~", "the source");
    captured run = install_one("dst~", "dst", with_backups(type), {dir.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, diagnostic("backing up 'dst' might destroy source;  'dst~' not copied"));
    EXPECT_EQ(read_file(dir / "dst~"), "the source");
    EXPECT_EQ(read_file(dir / "dst"), "current");
  }
}

// Two sources with one last component into one target directory, as the installer's
// target-directory form does it.
TEST(CopyOne, WillNotOverwriteAJustCreatedFile) {
  for (backup_type type : {no_backups, simple_backups, numbered_backups}) {
    temp_dir dir;
    mkdir((dir / "a").c_str(), 0755);
    mkdir((dir / "b").c_str(), 0755);
    mkdir((dir / "target").c_str(), 0755);
    write_file(dir / "a/f", "first");
    write_file(dir / "b/f", "second");
    write_file(dir / "a/g", "other");
    captured run = run_captured(
        [&] {
          copy_options options = with_backups(type);
          // One set has to serve all three copies, since it is what remembers the destinations
          // already made. That is why they run in a single child instead of through install_one.
          options.created_set = dest_created_set_create();
          int target = open("target", O_RDONLY | O_DIRECTORY);
          bool first = copy_one("a/f", {target, "f", "target/f"}, &options);
          // A different name in the same directory must still be accepted after the first copy, so
          // the refusal depends on the destination and not merely on the set being in use.
          bool other = copy_one("a/g", {target, "g", "target/g"}, &options);
          bool second = copy_one("b/f", {target, "f", "target/f"}, &options);
          // Each copy has its own bit, so the status tells which one failed: 4 means that the
          // first two worked and only the second 'f' was refused.
          return (first ? 0 : 1) | (other ? 0 : 2) | (second ? 0 : 4);
        },
        {dir.path()});
    // With numbered backups the repeated destination is allowed, because the first file lives on
    // as 'target/f.~1~'. Simple backups do not lift the refusal.
    if (type == numbered_backups) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(dir / "target/f"), "second");
      EXPECT_EQ(read_file(dir / "target/f.~1~"), "first");
    } else {
      EXPECT_EQ(run.status, 4) << run.err;
      EXPECT_EQ(run.err, diagnostic("will not overwrite just-created 'target/f' with 'b/f'"));
      EXPECT_EQ(read_file(dir / "target/f"), "first");
    }
    EXPECT_EQ(read_file(dir / "target/g"), "other");
  }
}

// Only sources with one last component can meet in a target directory.
TEST(CreatedSet, IsNeededOnlyForSourcesOfOneName) {
  // The repeated name need not be adjacent ('f', 'g', 'f'), and a shared beginning is not enough
  // ('a' and 'a.c'). An operand ending in a slash counts as one that may meet another, even though
  // 'd/' and 'e' differ.
  const struct {
    std::vector<const char *> sources;
    bool meet;
  } cases[] = {
      {{"a", "b", "c"}, false}, {{"x/f", "y/f"}, true}, {{"a/b", "b"}, true}, {{"ab", "a", "b/a.c"}, false},
      {{"f", "g", "f"}, true},  {{"d/", "e"}, true},    {{"only"}, false},
  };
  for (const auto &c : cases) {
    std::vector<char *> sources;
    // The function takes an array of char pointers in the manner of argv. These point at string
    // literals, so the cast holds only as long as nothing is written through them.
    for (const char *source : c.sources) sources.push_back(const_cast<char *>(source));
    EXPECT_EQ(sources_may_meet(sources.data(), static_cast<int>(sources.size())), c.meet) << c.sources[0];
  }
}

TEST(CreatedSet, StartsWith79Buckets) {
  // In a child: the set lives as long as the process, as in the installer.
  captured run = run_captured([] {
    // The number travels through standard output, which the child flushes before it exits, because
    // an exit status is kept for success or failure.
    printf("%zu", hash_table_bucket_count(dest_created_set_create()));
    return 0;
  });
  EXPECT_EQ(run.out, "79");
}

TEST(CopyOne, RecreatesFifosAndSockets) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
  // Binding a Unix socket to a path creates the socket file that is copied below. No listener or
  // connection is needed.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sock_path = dir / "sock";
  // Strictly less, because the strcpy below also writes the terminating null byte into the
  // fixed-size sun_path.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  strcpy(address.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // Access time first, then modification time. The odd nanoseconds show whether the copy keeps the
  // full precision: one cut to whole seconds would have 0 where 7 is expected.
  const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "fifo").c_str(), times, 0), 0);

  copy_options options = install_copy_defaults();
  options.preserve_timestamps = true;
  options.verbose = true;
  captured run = install_one("fifo", "fifo-copy", options, {dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "'fifo' -> 'fifo-copy'\n");
  struct stat copy = status_of(dir / "fifo-copy");
  EXPECT_TRUE(S_ISFIFO(copy.st_mode));
  // The source fifo has mode 0640, and preserving timestamps does not carry the mode over.
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  EXPECT_EQ(copy.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(copy.st_mtim.tv_nsec, times[1].tv_nsec);

  run = install_one("sock", "sock-copy", install_copy_defaults(), {dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(S_ISSOCK(status_of(dir / "sock-copy").st_mode));
  close(sock);
}

TEST(CopyOne, DeviceNodesNeedPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  temp_dir dir;
  // The second half runs as an ordinary user, who must be able to write in this directory.
  // Otherwise the failure would be a denied permission on the directory and not the refused device
  // node.
  chmod(dir.path().c_str(), 0777);
  struct stat null_device = status_of("/dev/null");
  ASSERT_TRUE(S_ISCHR(null_device.st_mode));

  captured run = install_one("/dev/null", "null", install_copy_defaults(), {dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat copy = status_of(dir / "null");
  EXPECT_TRUE(S_ISCHR(copy.st_mode));
  // The device number is what makes the node refer to the same device. The file type alone would
  // match any character device.
  EXPECT_EQ(copy.st_rdev, null_device.st_rdev);

  copy_options unprivileged = install_copy_defaults();
  unprivileged.chown_privileges = unprivileged.owner_privileges = false;
  // A fresh name keeps the node made above out of the way, so the creation itself is what fails.
  run = install_one("/dev/null", "null2", unprivileged, {dir.path(), true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, diagnostic("cannot create special file 'null2': Operation not permitted"));
}

// The creation fails: the backup is made only once the new file is complete, so the old
// destination never left its name and no backup is there.
TEST(CopyOne, LeavesTheOldDestinationWhenCreationFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the ordinary user's files";
  const struct {
    const char *src;
    std::string err;
  } cases[] = {
      {"/dev/null", "cannot create special file 'dst': Operation not permitted"},
      {"unreadable", "cannot open 'unreadable' for reading: Permission denied"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    // The ordinary user may create and rename entries here, so neither failure comes from the
    // directory's permissions.
    chmod(dir.path().c_str(), 0777);
    // Mode 0 stops an ordinary user from opening the file, whereas root would read it regardless.
    // The child therefore has to drop its privileges.
    write_file(dir / "unreadable", "secret", 0);
    write_file(dir / "dst", "precious", 0644);
    ASSERT_EQ(chown((dir / "dst").c_str(), nobody_uid, nobody_gid), 0);
    copy_options options = with_backups(numbered_backups, true);
    options.chown_privileges = options.owner_privileges = false;
    captured run = install_one(c.src, "dst", options, {dir.path(), true});
    EXPECT_EQ(run.status, 1) << c.src;
    EXPECT_EQ(run.err, diagnostic(c.err));
    // The verbose line comes out before the creation is attempted, so it already names the backup
    // 'dst.~1~' that the failed copy never makes.
    EXPECT_EQ(run.out, "'" + std::string(c.src) + "' -> 'dst' (backup: 'dst.~1~')\n");
    EXPECT_EQ(read_file(dir / "dst"), "precious");
    EXPECT_FALSE(exists(dir / "dst.~1~"));
  }
}

// The old destination is a dangling symbolic link. The link itself must be replaced by a regular
// file: writing through it would have created 'elsewhere' and left the link in place.
TEST(CopyOne, RemovesTheOldDestinationWithoutBackups) {
  temp_dir dir;
  write_file(dir / "src", "new");
  ASSERT_EQ(symlink("elsewhere", (dir / "dst").c_str()), 0);
  captured run = install_one("src", "dst", install_copy_defaults(), {dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(S_ISREG(status_of(dir / "dst").st_mode));
  EXPECT_FALSE(exists(dir / "elsewhere"));
  EXPECT_EQ(read_file(dir / "dst"), "new");
}

// A directory reached through a symbolic link is the same directory: its entries are the same.
TEST(SameNameAt, ComparesLastComponentsAndParentDirectories) {
  temp_dir dir;
  mkdir((dir / "a").c_str(), 0755);
  mkdir((dir / "c").c_str(), 0755);
  ASSERT_EQ(symlink("a", (dir / "alias").c_str()), 0);
  // No entry named 'b' exists in any of these directories, so the answer rests on the last
  // component's text and the identity of the parent. Repeated slashes, a trailing slash and './'
  // make no difference, while 'b' and 'bb' stay distinct.
  const struct {
    const char *name1;
    const char *name2;
    bool same;
  } cases[] = {
      {"a/b", "a//b", true}, {"a/b", "c/b", false},  {"b", "./b", true},
      {"a/b/", "a/b", true}, {"b", "c", false},      {"a/b", "alias/b", true},
      {"/b", "//b", true},   {"a/b", "a/bb", false}, {"a/./b", "a/b", true},
  };
  int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  for (const auto &c : cases)
    EXPECT_EQ(same_name_at(dirfd, c.name1, dirfd, c.name2), c.same) << c.name1 << " vs " << c.name2;
  close(dirfd);
}

TEST(SameNameAt, AParentThatCannotBeExaminedEndsTheProcess) {
  temp_dir dir;
  // The two names are equal letter for letter, yet the parent is still examined. Both results of
  // the comparison map to other statuses, 0 and 3, so status 1 shows that the process ended inside
  // the call.
  captured run = run_captured([&] { return same_name_at(AT_FDCWD, "gone/x", AT_FDCWD, "gone/x") ? 0 : 3; },
                              {dir.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, diagnostic("'gone': No such file or directory"));
}

TEST(ValidOptions, BrokenInvariantsFailAsAssertions) {
  // Each function breaks one rule in otherwise valid options: an enumerator outside its range,
  // both link kinds at once, or a forced reflink together with sparse mode never.
  void (*const spoilers[])(copy_options &) = {
      [](copy_options &o) { o.backup_type = static_cast<backup_type>(4); },
      [](copy_options &o) { o.sparse_mode = static_cast<sparse_type>(0); },
      [](copy_options &o) { o.reflink_mode = static_cast<reflink_type>(3); },
      [](copy_options &o) { o.hard_link = o.symbolic_link = true; },
      [](copy_options &o) {
        o.reflink_mode = REFLINK_ALWAYS;
        o.sparse_mode = SPARSE_NEVER;
      },
  };
  for (std::size_t i = 0; i < std::size(spoilers); ++i) {
    // Fresh defaults in each round keep an earlier breakage from triggering the assertion for a
    // later one.
    copy_options options = install_copy_defaults();
    spoilers[i](options);
    captured run = run_captured([&] {
      valid_options(&options);
      return 0;
    });
    EXPECT_EQ(run.signal, SIGABRT) << "spoiler " << i;
    // The report names where the check failed.
    EXPECT_NE(run.err.find("src/copy:"), std::string::npos) << run.err;
    // This is the wording of the C library's assert, with the name of the function that failed in
    // front of it.
    EXPECT_NE(run.err.find("valid_options: Assertion `"), std::string::npos) << run.err;
  }
  // The untouched defaults must pass, which shows that the aborts above come from the changes made
  // to them.
  copy_options fine = install_copy_defaults();
  captured run = run_captured([&] {
    valid_options(&fine);
    return 0;
  });
  EXPECT_EQ(run.status, 0);
}

}  // namespace
