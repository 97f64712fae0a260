// Ownership of a copy. An existing destination is first narrowed to its owner's bits: between
// the chown and the final chmod, other users must not gain access they should not have.
#include "kitbox/copy_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kitbox/acl_mode.h"
#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"

namespace {

bool lacks_privilege_error(int errnum) { return errnum == EPERM || errnum == EACCES || errnum == EINVAL; }

int change_owner(int dirfd, const char *relname, int fd, uid_t owner, gid_t group) {
  return fd == -1 ? fchownat(dirfd, relname, owner, group, AT_SYMLINK_NOFOLLOW) : fchown(fd, owner, group);
}

}  // namespace

int copy_owner(const owner_copy_options &options, const char *dst_name, int dst_dirfd,
               const char *dst_relname, int fd, mode_t src_mode, uid_t owner, gid_t group, bool new_dst,
               mode_t dst_mode) {
  if (!new_dst && (options.preserve_mode || options.move_mode || options.set_mode)) {
    mode_t new_mode = options.preserve_mode || options.move_mode ? src_mode : options.mode;
    mode_t temporary_mode = dst_mode & new_mode & S_IRWXU;
    if (apply_mode_acl(dst_name, fd, temporary_mode) != 0) {
      if (!(lacks_privilege_error(errno) && !options.owner_privileges))
        error(0, errno, _("clearing permissions for %s"), quote_file(dst_name));
      return -static_cast<int>(options.require_preserve);
    }
  }

  if (change_owner(dst_dirfd, dst_relname, fd, owner, group) == 0) return 1;

  if (lacks_privilege_error(errno) && !options.chown_privileges) {
    // Any group the user belongs to can still be given.
    int saved_errno = errno;
    change_owner(dst_dirfd, dst_relname, fd, static_cast<uid_t>(-1), group);
    errno = saved_errno;
    return 0;
  }

  error(0, errno, _("failed to preserve ownership for %s"), quote_file(dst_name));
  return -static_cast<int>(options.require_preserve);
}
