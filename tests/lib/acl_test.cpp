// Permission bits with ACLs, on a file system with ACL support (the temporary directory) and
// on one without (a ramfs in a private mount namespace).
#include "kitbox/acl_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs_fixtures.h"
#include "testing/process.h"

namespace {

using kitbox::fixtures::cannot_mount;
using kitbox::fixtures::diagnostic;
using kitbox::fixtures::has_acl_attr;
using kitbox::fixtures::set_acl_text;
using kitbox::fixtures::stat_of;
using kitbox::fixtures::with_ramfs;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// The named user and the mask are what mode bits cannot express. While a mask exists, the group
// bits of the mode show it instead of the owning group's entry, so a file with this ACL has mode
// 0670.
constexpr const char *extended_acl = "u::rw-,u:65534:rwx,g::r--,m::rwx,o::---";

// Gives each test a fresh file that carries the extended ACL. Skipping in SetUp also keeps the
// test body from running when the temporary directory's file system refuses the ACL.
class AclFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir / "f";
    write_file(file, "x", 0600);
    if (!set_acl_text(file, extended_acl)) GTEST_SKIP() << "no ACL support in " << dir.path();
  }
  temp_dir dir;
  std::string file;
};

TEST_F(AclFileSystem, SetModeReplacesAnExtendedAclByTheMode) {
  ASSERT_TRUE(has_acl_attr(file));
  for (bool by_descriptor : {true, false}) {
    // The previous pass removed the ACL, so it is put back for the second way of naming the file.
    ASSERT_TRUE(set_acl_text(file, extended_acl));
    // Read-only is enough, since changing permissions depends on owning the file and not on how it
    // was opened. A descriptor of -1 selects the path.
    int fd = by_descriptor ? open(file.c_str(), O_RDONLY) : -1;
    EXPECT_EQ(set_mode_acl(file.c_str(), fd, 0640), 0);
    if (fd >= 0) close(fd);
    // A plain chmod to 0640 would not do: on a file with an extended ACL it only sets the mask to
    // r--, and user 65534 would keep read access.
    EXPECT_FALSE(has_acl_attr(file)) << "by descriptor " << by_descriptor;
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0640u);
    EXPECT_FALSE(file_has_acl(file.c_str(), -1));
  }
}

TEST_F(AclFileSystem, SetUidBitIsKept) {
  // ACL entries hold only read, write and execute, so the set-user-ID bit 04000 has to reach the
  // file through its mode.
  EXPECT_EQ(set_mode_acl(file.c_str(), -1, 04755), 0);
  EXPECT_EQ(stat_of(file).st_mode & 07777, 04755u);
  EXPECT_FALSE(has_acl_attr(file));
}

TEST_F(AclFileSystem, DirectoryModeRemovesTheDefaultAcl) {
  std::string sub = dir / "d";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // Without the directory type bits the default ACL stays; with them it goes.
  for (mode_t type : {mode_t{0}, mode_t{S_IFDIR}}) {
    ASSERT_TRUE(set_acl_text(sub, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", true));
    EXPECT_EQ(set_mode_acl(sub.c_str(), -1, type | 0750), 0);
    // The default ACL is expected to survive the pass with type 0 and to be gone after the one
    // with S_IFDIR; the permission bits become 0750 in both.
    EXPECT_EQ(has_acl_attr(sub, "system.posix_acl_default"), type == 0);
    EXPECT_EQ(stat_of(sub).st_mode & 07777, 0750u);
  }
}

TEST_F(AclFileSystem, FailureIsReported) {
  std::string missing = dir / "missing";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set_mode_acl(missing.c_str(), -1, 0600), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            diagnostic("setting permissions for '" + missing + "': No such file or directory"));
}

TEST_F(AclFileSystem, FileHasAclTable) {
  std::string plain = dir / "plain", with_default = dir / "dd";
  write_file(plain, "", 0644);
  ASSERT_EQ(mkdir(with_default.c_str(), 0755), 0);
  // Three base entries say no more than a mode does, yet as a default ACL they count, because
  // files created in the directory inherit them.
  ASSERT_TRUE(set_acl_text(with_default, "u::rwx,g::r-x,o::r-x", true));
  std::string link = dir / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  EXPECT_TRUE(file_has_acl(file.c_str(), -1));
  EXPECT_FALSE(file_has_acl(plain.c_str(), -1));
  EXPECT_TRUE(file_has_acl(with_default.c_str(), -1));
  // By name a final symbolic link is not followed.
  EXPECT_FALSE(file_has_acl(link.c_str(), -1));
  int fd = open(file.c_str(), O_RDONLY);
  // With a valid descriptor the name is not needed and may be null.
  EXPECT_TRUE(file_has_acl(nullptr, fd));
  close(fd);
  // A file that cannot be examined is treated as having one, so nothing is given away.
  EXPECT_TRUE(file_has_acl((dir / "missing").c_str(), -1));
}

TEST_F(AclFileSystem, ManyAttributesNeedALargerListBuffer) {
  // The names alone exceed the 152-byte first attempt.
  for (int i = 0; i < 12; i++) {
    // Each name takes 36 bytes with its terminating null, or 37 for numbers 10 and 11, which makes
    // 434 bytes for the twelve.
    std::string name = "user.a-rather-long-attribute-name-" + std::to_string(i);
    if (setxattr(file.c_str(), name.c_str(), "v", 1, 0) != 0) GTEST_SKIP() << "no user xattrs";
  }
  EXPECT_TRUE(file_has_acl(file.c_str(), -1));
  ASSERT_EQ(set_mode_acl(file.c_str(), -1, 0600), 0);
  // The answer must follow from the names in the list and not from its length, so it turns false
  // once the ACL is removed.
  EXPECT_FALSE(file_has_acl(file.c_str(), -1));
}

TEST_F(AclFileSystem, CopyModeCarriesTheAcl) {
  std::string dst = dir / "copy";
  write_file(dst, "", 0600);
  for (bool by_descriptor : {true, false}) {
    // Strips the ACL copied by the previous pass, which would otherwise satisfy the checks below
    // even if the second copy did nothing.
    ASSERT_EQ(set_mode_acl(dst.c_str(), -1, 0600), 0);
    int sfd = by_descriptor ? open(file.c_str(), O_RDONLY) : -1;
    int dfd = by_descriptor ? open(dst.c_str(), O_RDONLY) : -1;
    EXPECT_EQ(copy_mode_acl(file.c_str(), sfd, dst.c_str(), dfd, 0640), 0);
    if (sfd >= 0) close(sfd);
    if (dfd >= 0) close(dfd);
    EXPECT_TRUE(has_acl_attr(dst)) << "by descriptor " << by_descriptor;
    EXPECT_TRUE(file_has_acl(dst.c_str(), -1));
  }
}

TEST_F(AclFileSystem, CopyModeFailureIsReported) {
  std::string missing = dir / "missing";
  ::testing::internal::CaptureStderr();
  // The source exists and has an ACL; only the destination is missing, and the message has to name
  // that one.
  EXPECT_EQ(copy_mode_acl(file.c_str(), -1, missing.c_str(), -1, 0600), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            diagnostic("preserving permissions for '" + missing + "': No such file or directory"));
}

// Operations on a ramfs mounted at dir/mnt, with the diagnostics collected in dir/err.
class NoAclFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  }
  // Runs fn on the ramfs; its standard error is returned in err.
  int run(const std::function<int()> &fn) {
    ::testing::internal::CaptureStderr();
    // The status is either cannot_mount or what fn returned. The test bodies return a different
    // number for each step, so a failure tells which step went wrong.
    int status = with_ramfs(mnt, fn);
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }
  temp_dir dir;
  std::string mnt;
  std::string err;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body.
#define SKIP_IF_CANNOT_MOUNT(status) \
  if ((status) == cannot_mount) GTEST_SKIP() << "cannot mount a ramfs here"

TEST_F(NoAclFileSystem, SetModeFallsBackToAPlainModeChange) {
  int status = run([&] {
    std::string f = mnt + "/f";
    int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return 10;
    if (set_mode_acl(f.c_str(), fd, 0600) != 0) return 11;
    if ((stat_of(f).st_mode & 07777) != 0600) return 12;
    // The second change goes by path and includes the set-user-ID bit, so the fallback is tried
    // both ways and with more than the nine permission bits.
    if (set_mode_acl(f.c_str(), -1, 04711) != 0) return 13;
    if ((stat_of(f).st_mode & 07777) != 04711) return 14;
    return 0;
  });
  SKIP_IF_CANNOT_MOUNT(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

TEST_F(NoAclFileSystem, CopyModeOntoIt) {
  std::string plain = dir / "plain";
  write_file(plain, "", 0644);
  std::string with_acl = dir / "acl";
  write_file(with_acl, "", 0644);
  // The source stays in the temporary directory, which can hold the ACL; only the destination is
  // on the ramfs.
  if (!set_acl_text(with_acl, extended_acl)) GTEST_SKIP() << "no ACL support in " << dir.path();

  std::string dst = mnt + "/copy";
  int status = run([&] {
    // The destination is created inside the callback, as the ramfs is there only while run() is
    // working.
    write_file(dst, "", 0600);
    // No ACL to lose: silent success with the mode set.
    if (copy_mode_acl(plain.c_str(), -1, dst.c_str(), -1, 0640) != 0) return 10;
    if ((stat_of(dst).st_mode & 07777) != 0640) return 11;
    // An ACL that cannot be kept is an error.
    if (copy_mode_acl(with_acl.c_str(), -1, dst.c_str(), -1, 0600) != -1) return 12;
    // errno must still hold the cause after copy_mode_acl has printed its message.
    return errno == EOPNOTSUPP ? 0 : 13;
  });
  SKIP_IF_CANNOT_MOUNT(status);
  EXPECT_EQ(status, 0);
  // Comparing the whole output also proves that the first copy, the one without an ACL, printed
  // nothing.
  EXPECT_EQ(err, diagnostic("preserving permissions for '" + dst + "': Operation not supported"));
}

// NFSv4 ACL values as stored in "system.nfs4_acl": a count, then entries of type, flags, mask,
// name length and the name padded to 4 bytes, all big-endian.
struct nfs4_entry {
  // Type 0 allows, 1 denies and 2 audits. Flag 0x40 marks the name as a group, and 0x1 lets new
  // files inherit the entry.
  std::uint32_t type, flags;
  std::string who;
};

// Encodes the entries in the stored form. "OWNER@" takes 16 bytes of numbers, 6 of name and 2 of
// padding, 24 in all. Padding by the total size works because everything before an entry is
// already a multiple of 4 long.
std::vector<unsigned char> nfs4_value(const std::vector<nfs4_entry> &entries) {
  std::vector<unsigned char> v;
  auto put = [&](std::uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<unsigned char>(x >> shift));
  };
  put(entries.size());
  for (const auto &e : entries) {
    put(e.type);
    put(e.flags);
    // The mask is the same in every entry, so the cases below differ only in type, flags and name.
    put(0x1f01ff);
    // The length is that of the bare name, without padding; this is how a reader tells "OWNER"
    // with three zero bytes from "OWNER@" with two.
    put(e.who.size());
    v.insert(v.end(), e.who.begin(), e.who.end());
    while (v.size() % 4) v.push_back(0);
  }
  return v;
}

TEST(Nfs4Acl, TrivialityTable) {
  // Trivial lists use only allow and deny entries for the three special names, each pair at most
  // once. That gives at most 2 * 3 = 6 entries, so a list of seven must repeat one.
  struct {
    const char *what;
    std::vector<nfs4_entry> entries;
    bool trivial;
  } cases[] = {
      {"empty", {}, true},
      {"allow owner, group, everyone", {{0, 0, "OWNER@"}, {0, 0x40, "GROUP@"}, {0, 0, "EVERYONE@"}}, true},
      {"allow and deny for each",
       {{1, 0, "OWNER@"},
        {0, 0, "OWNER@"},
        {1, 0x40, "GROUP@"},
        {0, 0x40, "GROUP@"},
        {1, 0, "EVERYONE@"},
        {0, 0, "EVERYONE@"}},
       true},
      {"plus a named user",
       {{0, 0, "OWNER@"}, {0, 0, "GROUP@"}, {0, 0, "EVERYONE@"}, {0, 0, "alice@example.org"}},
       false},
      {"audit entry", {{2, 0, "OWNER@"}}, false},
      {"inheritance flag", {{0, 0x1, "OWNER@"}}, false},
      {"same type and name twice", {{0, 0, "OWNER@"}, {0, 0, "OWNER@"}}, false},
      {"name prefix only", {{0, 0, "OWNER"}}, false},
      {"seven entries",
       {{0, 0, "OWNER@"},
        {1, 0, "OWNER@"},
        {0, 0, "GROUP@"},
        {1, 0, "GROUP@"},
        {0, 0, "EVERYONE@"},
        {1, 0, "EVERYONE@"},
        {0, 0, "OWNER@"}},
       false},
  };
  for (const auto &c : cases) {
    auto v = nfs4_value(c.entries);
    EXPECT_EQ(nfs4_acl_is_trivial(v.data(), v.size()), c.trivial) << c.what;
  }
}

TEST(Nfs4Acl, TruncatedValuesAreNotTrivial) {
  auto v = nfs4_value({{0, 0, "OWNER@"}, {0, 0, "EVERYONE@"}});
  // The complete value is trivial, so each false below is due to the missing bytes alone.
  ASSERT_TRUE(nfs4_acl_is_trivial(v.data(), v.size()));
  // The whole value is 4 + 24 + 28 = 56 bytes. The sizes cut it before the count, inside the
  // count, one byte short of the first entry's four numbers, and within the padding of the last
  // name. Size 0 is not the empty list of the table above, which still has its 4-byte count.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{4 + 15}, v.size() - 1})
    EXPECT_FALSE(nfs4_acl_is_trivial(v.data(), size)) << size;
}

}  // namespace
