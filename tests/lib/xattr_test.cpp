// Copying extended attributes: what is copied, the security-label filter, and which errors are
// reported onto a file system without extended attributes.
#include "kitbox/xattr_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fs_fixtures.h"
#include "testing/process.h"

namespace {

using kitbox::fixtures::cannot_mount;
using kitbox::fixtures::diagnostic;
using kitbox::fixtures::with_ramfs;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

std::string attr_value(const std::string &path, const char *name) {
  char buffer[256];
  ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string("<none>") : std::string(buffer, n);
}

class XattrCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    dst = dir / "dst";
    write_file(src, "data");
    write_file(dst, "");
    // This is both test data and a probe: where it fails, the test body is skipped. The length 4
    // leaves out the terminator, so reading back gives exactly "blue".
    if (setxattr(src.c_str(), "user.colour", "blue", 4, 0) != 0)
      GTEST_SKIP() << "no user attributes in " << dir.path();
  }
  temp_dir dir;
  std::string src, dst;
  xattr_copy_options options{true, false, false, false, nullptr};
};

TEST_F(XattrCopy, UserAttributesAreCopiedByNameAndByDescriptor) {
  // Descriptors of -1 make the copy work by path; the second half of the test passes open ones.
  EXPECT_TRUE(copy_xattrs(src.c_str(), -1, dst.c_str(), -1, options));
  EXPECT_EQ(attr_value(dst, "user.colour"), "blue");

  ASSERT_EQ(setxattr(src.c_str(), "user.size", "large", 5, 0), 0);
  // A read-only descriptor is enough for the destination too, because setting an attribute is
  // checked against the file's permissions, not the open mode.
  int sfd = open(src.c_str(), O_RDONLY), dfd = open(dst.c_str(), O_RDONLY);
  EXPECT_TRUE(copy_xattrs(src.c_str(), sfd, dst.c_str(), dfd, options));
  close(sfd);
  close(dfd);
  // This attribute was added after the first copy, so it can only have come from the copy by
  // descriptor.
  EXPECT_EQ(attr_value(dst, "user.size"), "large");
}

TEST_F(XattrCopy, SecurityLabelIsLeftOutWhenAContextIsPreservedOrSet) {
  if (geteuid() != 0) GTEST_SKIP() << "setting security attributes needs root";
  const char label[] = "system_u:object_r:tmp_t:s0";
  if (setxattr(src.c_str(), "security.selinux", label, sizeof label - 1, 0) != 0)
    GTEST_SKIP() << "security.selinux cannot be set here";

  // The label is copied when a context is neither preserved nor set; either setting alone keeps it
  // out.
  struct {
    bool preserve;
    const char *set;
    bool label_copied;
  } cases[] = {{false, nullptr, true}, {true, nullptr, false}, {false, "user_u:role_r:t", false}};
  for (auto c : cases) {
    // The names come out as dst-0, dst-1 and dst-0s, so no case sees attributes left by another.
    std::string target = dir / ("dst-" + std::to_string(c.preserve) + (c.set ? "s" : ""));
    write_file(target, "");
    // The system may label a new file by itself. The result is ignored, since having no label to
    // remove is fine.
    lremovexattr(target.c_str(), "security.selinux");
    xattr_copy_options o = options;
    o.preserve_security_context = c.preserve;
    o.set_security_context = c.set;
    EXPECT_TRUE(copy_xattrs(src.c_str(), -1, target.c_str(), -1, o));
    EXPECT_EQ(attr_value(target, "user.colour"), "blue");
    EXPECT_EQ(attr_value(target, "security.selinux") == label, c.label_copied)
        << "preserve " << c.preserve << " set " << (c.set ? c.set : "-");
  }
}

TEST_F(XattrCopy, MessagesNamingAttributeAndFileShowBoth) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  // nobody may read its own source but not write attributes of root's destination.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(src.c_str(), kitbox::testing::nobody_uid, kitbox::testing::nobody_gid), 0);
  ASSERT_EQ(chmod(dst.c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  int status = kitbox::fixtures::isolated_as_nobody([&] {
    xattr_copy_options o = options;
    o.data_copy_required = false;  // report everything
    // The answer is turned round: 0 means that the copy failed, which is what this test expects.
    return copy_xattrs(src.c_str(), -1, dst.c_str(), -1, o) ? 1 : 0;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, diagnostic("setting attribute 'user.colour' for '" + dst + "': Permission denied"));
}

TEST_F(XattrCopy, ErrorsOntoAFileSystemWithoutAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  std::string target = mnt + "/f";
  // This message names the file alone, unlike the one for a single refused attribute.
  const std::string all_errors_message =
      diagnostic("setting attributes for '" + target + "': Operation not supported");
  struct {
    const char *what;
    bool data_copy_required, require_preserve_xattr, reduce_diagnostics;
    bool reported;
  } cases[] = {
      {"no data copy: all errors", false, false, false, true},
      {"attributes required: all errors", true, true, false, true},
      {"some errors: unsupported is quiet", true, false, false, false},
      {"reduced diagnostics", true, false, true, false},
  };
  for (auto c : cases) {
    xattr_copy_options o = options;
    o.data_copy_required = c.data_copy_required;
    o.require_preserve_xattr = c.require_preserve_xattr;
    o.reduce_diagnostics = c.reduce_diagnostics;
    ::testing::internal::CaptureStderr();
    int status = with_ramfs(mnt, [&] {
      // The target is created inside the callback so that it lies on the mounted file system.
      write_file(target, "");
      return copy_xattrs(src.c_str(), -1, target.c_str(), -1, o) ? 1 : 0;
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    // The capture has to be ended before this skip, or it would stay active after the test.
    if (status == cannot_mount) GTEST_SKIP() << "cannot mount a ramfs here";
    // Quiet is not success: the two unreported cases must fail as well, with nothing printed.
    EXPECT_EQ(status, 0) << c.what << ": the copy should fail";
    EXPECT_EQ(err, c.reported ? all_errors_message : "") << c.what;
  }
}

}  // namespace
