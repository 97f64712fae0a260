/*
 * Runs test bodies in child processes and inspects the files they leave behind. The child runners
 * flush stdio before the body's status is handed back, so buffered output is not lost. with_ramfs
 * builds on isolated, which confines its mounts to a process that ends with the test body. cwd_is
 * compares through stat_of, where mode 0 marks a path that could not be examined.
 */
#include "fs_fixtures.h"

#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/process.h"

namespace kitbox::fixtures {

int isolated(const std::function<int()> &fn) {
  return testing::in_child([&] {
    int status = fn();
    fflush(nullptr);
    return status;
  });
}

int isolated_as_nobody(const std::function<int()> &fn) {
  return testing::as_nobody([&] {
    int status = fn();
    fflush(nullptr);
    return status;
  });
}

int with_ramfs(const std::string &dir, const std::function<int()> &fn) {
  return isolated([&] {
    if (unshare(CLONE_NEWNS) != 0) return cannot_mount;
    // Mounts can be shared between namespaces, so everything is made private first; otherwise the
    // ramfs could appear outside the child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return cannot_mount;
    if (mount("kitbox-ramfs", dir.c_str(), "ramfs", 0, "mode=0755") != 0) return cannot_mount;
    return fn();
  });
}

struct stat stat_of(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

bool make_unreadable_dir(const std::string &path) {
  return mkdir(path.c_str(), 0333) == 0 && chmod(path.c_str(), 0333) == 0;
}

bool cwd_is(const std::string &path) {
  struct stat here = stat_of("."), there = stat_of(path);
  // Both numbers are needed, since inode numbers repeat across file systems.
  return here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

std::string diagnostic(const std::string &message) {
  return std::string(program_invocation_short_name) + ": " + message + "\n";
}

bool has_acl_attr(const std::string &path, const char *attr) {
  return getxattr(path.c_str(), attr, nullptr, 0) >= 0;
}

bool set_acl_text(const std::string &path, const char *text, bool default_acl) {
  acl_t acl = acl_from_text(text);
  if (!acl) return false;
  bool ok = acl_set_file(path.c_str(), default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl) == 0;
  acl_free(acl);
  return ok;
}

}  // namespace kitbox::fixtures
