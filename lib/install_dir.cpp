// One operand of the directory mode. A directory whose owner or special bits are still to be
// set is created with narrower permissions first, so nobody can use it before it is ready.
#include "kitbox/install_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kitbox/acl_mode.h"
#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/mkancesdirs.h"
#include "kitbox/quote.h"
#include "kitbox/xalloc.h"

namespace {

constexpr mode_t mode_mask = 07777;

// Gives the directory (fd, or the name when fd < 0) its owner and mode. created: this call
// made it, so a symbolic link in its place is not followed. Closes fd. 0, or -1 with errno.
int set_dir_owner_and_mode(int fd, const char *name, bool created, const install_dir_options &o) {
  struct stat st;
  int result = fd < 0 ? stat(name, &st) : fstat(fd, &st);
  if (result == 0 && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    result = -1;
  }
  if (result == 0) {
    bool unknown_bits = false;
    if ((o.owner != static_cast<uid_t>(-1) && o.owner != st.st_uid) ||
        (o.group != static_cast<gid_t>(-1) && o.group != st.st_gid)) {
      result = fd >= 0   ? fchown(fd, o.owner, o.group)
               : created ? lchown(name, o.owner, o.group)
                         : chown(name, o.owner, o.group);
      // The system may have cleared the set-id bits of an executable directory.
      if (result == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) unknown_bits = true;
    }
    // A directory made here may carry permissions from its parent's default ACL that its mode
    // bits do not show, so it always gets its mode through the ACL.
    if (result == 0 && (created || ((st.st_mode ^ o.mode) & o.mode_bits) != 0 || unknown_bits)) {
      mode_t new_mode = o.mode | (st.st_mode & mode_mask & ~o.mode_bits);
      // Setting an ACL leaves the set-id and sticky bits as they are, so bits that must go are
      // cleared by a mode change first.
      bool clears_special = (st.st_mode & ~new_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0;
      if (fd < 0 && created)
        result = lchmod(name, new_mode);
      else if (clears_special && (fd < 0 ? chmod(name, new_mode) : fchmod(fd, new_mode)) != 0)
        result = -1;
      else
        result = apply_mode_acl(name, fd, S_IFDIR | new_mode);
    }
  }
  if (fd >= 0) {
    if (result == 0) {
      result = close(fd);
    } else {
      int saved_errno = errno;
      close(fd);
      errno = saved_errno;
    }
  }
  return result;
}

int cannot_create(const char *dir, int errnum) {
  error(0, errnum, portkit_("cannot create directory %s"), quote_locale(dir));
  return EXIT_FAILURE;
}

}  // namespace

int make_install_dir(const char *dir, savewd *wd, const install_dir_options &options) {
  if (dir[0] != '/' && savewd_errno(wd) != 0) return cannot_create(dir, savewd_errno(wd));

  char *name = xstrdup(dir);
  long prefix = make_ancestor_dirs(name, wd, options.verbose);
  free(name);
  if (prefix < -1) return EXIT_SUCCESS;
  if (prefix == -1) return cannot_create(dir, errno);
  const char *last = dir + prefix;

  bool keep_owner = options.owner == static_cast<uid_t>(-1) && options.group == static_cast<gid_t>(-1);
  bool keep_special = (options.mode_bits & (S_ISUID | S_ISGID)) == 0 && (options.mode & S_ISVTX) == 0;
  mode_t mkdir_mode = options.mode;
  if (!keep_owner)
    mkdir_mode &= ~(S_IRWXG | S_IRWXO);
  else if (!keep_special)
    mkdir_mode &= ~(S_IWGRP | S_IWOTH);

  bool created = mkdir(last, mkdir_mode) == 0;
  int mkdir_errno = errno;
  int chdir_options = savewd_chdir_skip_readable;
  if (created) {
    if (options.verbose) announce_directory(dir);
    // mkdir alone gave the exact mode when no bit it masked is wanted.
    if (keep_owner && keep_special && (options.mode & options.mode_bits & 0777) == 0) return EXIT_SUCCESS;
    chdir_options |= savewd_chdir_nofollow;
  } else if (mkdir_errno == ENOENT || mkdir_errno == ENOTDIR) {
    return cannot_create(dir, mkdir_errno);
  }

  int open_result[2];
  int chdir_result = savewd_chdir(wd, last, chdir_options, open_result);
  if (chdir_result < -1) return EXIT_SUCCESS;
  const char *subject = chdir_result == 0 ? "." : last;
  if (set_dir_owner_and_mode(open_result[0], subject, created, options) == 0) return EXIT_SUCCESS;

  if (created || (errno != ENOTDIR && errno != ENOENT)) {
    error(0, errno,
          keep_owner ? portkit_("cannot change permissions of %s")
                     : portkit_("cannot change owner and permissions of %s"),
          quote_locale(dir));
    return EXIT_FAILURE;
  }
  return cannot_create(dir, mkdir_errno);
}
