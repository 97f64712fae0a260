// renameat2 with a no-replace flag, done by hand where the system lacks it.
#include "install/rename_at_flags.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

int emulated_rename_at_flags(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                             unsigned int flags) {
  if (flags & ~rename_no_replace) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct stat new_status;
  bool new_missing = false;
  if (flags & rename_no_replace) {
    // Not atomic: another process may still take the name between the check and the rename.
    if (fstatat(new_dirfd, new_name, &new_status, AT_SYMLINK_NOFOLLOW) == 0 || errno == EOVERFLOW) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    new_missing = true;
  }

  std::size_t old_length = strlen(old_name);
  std::size_t new_length = strlen(new_name);
  bool trailing_slash = old_length != 0 && new_length != 0 &&
                        (old_name[old_length - 1] == '/' || new_name[new_length - 1] == '/');
  if (!trailing_slash) return renameat(old_dirfd, old_name, new_dirfd, new_name);

  // A trailing slash promises a directory on both sides.
  struct stat old_status;
  if (fstatat(old_dirfd, old_name, &old_status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (new_missing) {
    if (!S_ISDIR(old_status.st_mode)) {
      errno = ENOENT;
      return -1;
    }
  } else if (fstatat(new_dirfd, new_name, &new_status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !S_ISDIR(old_status.st_mode)) return -1;
  } else if (!S_ISDIR(new_status.st_mode)) {
    errno = ENOTDIR;
    return -1;
  } else if (!S_ISDIR(old_status.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return renameat(old_dirfd, old_name, new_dirfd, new_name);
}

int rename_at_flags(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                    unsigned int flags) {
  if (renameat2(old_dirfd, old_name, new_dirfd, new_name, flags) == 0) return 0;
  // Where renameat2 is missing, what stands in for it may report ENOENT for a file that is
  // there: doing the rename by hand then gives the real answer.
  int rename_errno = errno;
  struct stat old_status;
  bool unsupported =
      rename_errno == EINVAL || rename_errno == ENOSYS || rename_errno == EOPNOTSUPP ||
      (rename_errno == ENOENT && fstatat(old_dirfd, old_name, &old_status, AT_SYMLINK_NOFOLLOW) == 0);
  if (!unsupported) {
    errno = rename_errno;
    return -1;
  }
  return emulated_rename_at_flags(old_dirfd, old_name, new_dirfd, new_name, flags);
}
