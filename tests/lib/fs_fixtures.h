// Fixtures for the file-attribute tests: work done in a child (so that changes of directory,
// identity or mounts stay there) and a mount without ACL or extended-attribute support.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kitbox::fixtures {

// Exit status of a child that could not set up its private mount.
inline constexpr int cannot_mount = 77;

// Runs fn in a forked child, flushing its output before it ends; fn's result is the status.
int isolated(const std::function<int()> &fn);

// Like isolated, with uid/gid 65534.
int isolated_as_nobody(const std::function<int()> &fn);

// In a child with its own mount namespace, mounts a ramfs (no ACLs, no extended attributes) on
// dir and runs fn; cannot_mount when the machine does not allow it.
int with_ramfs(const std::string &dir, const std::function<int()> &fn);

struct stat stat_of(const std::string &path);

// Makes a directory that everybody may enter and write but not read (mode 0333, whatever the
// umask): an ordinary user cannot open "." there. False when it cannot be made.
bool make_unreadable_dir(const std::string &path);

// Whether the working directory is the directory at path.
bool cwd_is(const std::string &path);

// A diagnostic line as the error reporting prints it: "PROGRAM: message\n".
std::string diagnostic(const std::string &message);

// Whether the file stores an access (or default) ACL attribute.
bool has_acl_attr(const std::string &path, const char *attr = "system.posix_acl_access");

// Gives the file the ACL in short text form; false when the file system refuses.
bool set_acl_text(const std::string &path, const char *text, bool default_acl = false);

}  // namespace kitbox::fixtures
