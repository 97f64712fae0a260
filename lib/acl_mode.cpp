// Permission bits and POSIX ACLs kept in agreement: a mode is applied through the ACL it
// implies, so that no stale named-user or mask entry keeps granting access.
#include "kitbox/acl_mode.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/path_descriptor.h"
#include "kitbox/quote.h"
#include "kitbox/xalloc.h"
#include "kitbox/xattr_copy.h"

namespace {

constexpr const char posix_acl_access[] = "system.posix_acl_access";
constexpr const char posix_acl_default[] = "system.posix_acl_default";
constexpr const char nfs4_acl[] = "system.nfs4_acl";

// Errors meaning that the file system does not do ACLs at all.
bool acls_unsupported(int errnum) {
  return errnum == EBUSY || errnum == EINVAL || errnum == ENOSYS || errnum == EOPNOTSUPP;
}

int change_mode(const char *name, int fd, mode_t mode) {
  return fd == -1 ? chmod(name, mode) : fchmod(fd, mode);
}

// Attribute access by descriptor, or by name without following a final symbolic link.
ssize_t list_attrs(const char *name, int fd, char *buffer, std::size_t size) {
  return fd == -1 ? llistxattr(name, buffer, size) : flistxattr(fd, buffer, size);
}

ssize_t get_attr(const char *name, int fd, const char *attr, void *buffer, std::size_t size) {
  return fd == -1 ? lgetxattr(name, attr, buffer, size) : fgetxattr(fd, attr, buffer, size);
}

bool list_holds(const char *list, ssize_t length, const char *attr) {
  for (const char *p = list; p < list + length; p += std::strlen(p) + 1) {
    if (std::strcmp(p, attr) == 0) return true;
  }
  return false;
}

// Whether the attribute exists, asked directly because the list could not be read.
bool probe_attr(const char *name, int fd, const char *attr) {
  return get_attr(name, fd, attr, nullptr, 0) >= 0 || errno == ERANGE || errno == E2BIG;
}

std::uint32_t big_endian_at(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Drops a directory's default ACL; through the descriptor when there is one, since the name
// may be relative to another directory than the working one.
int delete_default_acl(const char *name, int fd) {
  if (fd == -1) return acl_delete_def_file(name);
  if (fremovexattr(fd, posix_acl_default) == 0 || errno == ENODATA) return 0;
  return -1;
}

// Small enough for the common case of a handful of attributes, without an allocation.
constexpr std::size_t attr_buffer_size = 152;

}  // namespace

int apply_mode_acl(const char *name, int fd, mode_t mode) {
  // Neither fchmod nor the attribute calls take an O_PATH descriptor; its /proc entry leads to
  // the same file.
  if (fd != -1 && is_path_descriptor(fd)) return apply_mode_acl(descriptor_name(fd).text, -1, mode);
  bool mode_changed = false;
  if (mode & (S_ISUID | S_ISGID | S_ISVTX)) {
    // Setting the ACL may drop the set-id bits, so they go in first and stay.
    if (change_mode(name, fd, mode) != 0) return -1;
    mode_changed = true;
  }

  acl_t acl = acl_from_mode(mode);
  if (!acl) return -1;
  int result = fd == -1 ? acl_set_file(name, ACL_TYPE_ACCESS, acl) : acl_set_fd(fd, acl);
  bool unsupported = false;
  if (result == 0) {
    if (S_ISDIR(mode)) result = delete_default_acl(name, fd);
  } else if (acls_unsupported(errno)) {
    unsupported = true;
    result = 0;
  }
  int saved_errno = errno;
  acl_free(acl);
  errno = saved_errno;

  if (unsupported && !mode_changed) result = change_mode(name, fd, mode);
  return result;
}

int set_mode_acl(const char *name, int fd, mode_t mode) {
  if (apply_mode_acl(name, fd, mode) == 0) return 0;
  error(0, errno, portkit_("setting permissions for %s"), quote_locale(name));
  return -1;
}

int copy_mode_acl(const char *src_name, int src_fd, const char *dst_name, int dst_fd, mode_t mode) {
  int result = change_mode(dst_name, dst_fd, mode);
  if (result == 0) {
    result = src_fd > 0 && dst_fd > 0
                 ? attr_copy_fd(src_name, src_fd, dst_name, dst_fd, is_permission_attr, nullptr)
                 : attr_copy_file(src_name, dst_name, is_permission_attr, nullptr);
    if (result < 0 && errno == EOPNOTSUPP) {
      // A destination without attribute support loses nothing when the source has no ACL.
      bool has_acl = file_has_acl(src_name, src_fd);
      errno = EOPNOTSUPP;
      if (!has_acl) return 0;
    }
  }
  if (result >= 0) return 0;
  error(0, errno, portkit_("preserving permissions for %s"), quote_locale(dst_name));
  return -1;
}

bool has_default_acl(const char *directory) {
  if (getxattr(directory, posix_acl_default, nullptr, 0) >= 0) return true;
  return !(errno == ENODATA || acls_unsupported(errno));
}

bool nfs4_acl_is_trivial(const unsigned char *value, std::size_t size) {
  enum : std::uint32_t { allow = 0, deny = 1, identifier_group = 0x40 };
  static constexpr const char *special_names[] = {"OWNER@", "GROUP@", "EVERYONE@"};

  if (size < 4) return false;
  std::uint32_t entry_count = big_endian_at(value);
  if (entry_count > 6) return false;
  const unsigned char *p = value + 4;
  const unsigned char *end = value + size;
  unsigned seen = 0;  // one bit per (special name, type)
  for (std::uint32_t i = 0; i < entry_count; i++) {
    if (end - p < 16) return false;
    std::uint32_t type = big_endian_at(p);
    std::uint32_t flags = big_endian_at(p + 4);
    std::uint32_t name_length = big_endian_at(p + 12);
    p += 16;
    std::uint64_t padded = (std::uint64_t{name_length} + 3) / 4 * 4;
    if (static_cast<std::uint64_t>(end - p) < padded) return false;
    if (type != allow && type != deny) return false;
    if (flags & ~std::uint32_t{identifier_group}) return false;

    int who = -1;
    for (int n = 0; n < 3; n++) {
      if (std::strlen(special_names[n]) == name_length && std::memcmp(p, special_names[n], name_length) == 0)
        who = n;
    }
    if (who < 0) return false;
    unsigned bit = 1u << (2 * who + type);
    if (seen & bit) return false;
    seen |= bit;
    p += padded;
  }
  return true;
}

bool file_has_acl(const char *name, int fd) {
  char small[attr_buffer_size];
  char *list = small;
  char *allocated = nullptr;
  ssize_t length = list_attrs(name, fd, list, sizeof small);
  while (length < 0 && errno == ERANGE) {
    ssize_t needed = list_attrs(name, fd, nullptr, 0);
    if (needed < 0) break;
    free(allocated);
    allocated = static_cast<char *>(xmalloc(needed + 1));
    list = allocated;
    length = list_attrs(name, fd, list, needed);
  }

  bool has_nfs4, has_posix;
  if (length >= 0) {
    has_nfs4 = list_holds(list, length, nfs4_acl);
    has_posix = list_holds(list, length, posix_acl_access) || list_holds(list, length, posix_acl_default);
  } else if (errno == E2BIG || errno == EACCES || acls_unsupported(errno)) {
    has_nfs4 = probe_attr(name, fd, nfs4_acl);
    has_posix = probe_attr(name, fd, posix_acl_access) || probe_attr(name, fd, posix_acl_default);
  } else {
    // Unknown trouble: err on the side of keeping permissions.
    free(allocated);
    return true;
  }
  free(allocated);

  if (!has_nfs4) return has_posix;
  unsigned char value[attr_buffer_size];
  ssize_t value_length = get_attr(name, fd, nfs4_acl, value, sizeof value);
  if (value_length < 0) return !(acls_unsupported(errno) || errno == ENODATA);
  return !nfs4_acl_is_trivial(value, value_length);
}
