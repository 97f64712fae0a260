// Giving a copied file its owner and group without a window in which it is more accessible
// than intended.
#pragma once

#include <sys/types.h>

// The copy options that copy_owner reads.
struct owner_copy_options {
  bool preserve_mode;  // keep the source's mode
  bool move_mode;
  bool set_mode;
  mode_t mode;  // the mode to set when set_mode
  bool require_preserve;
  bool chown_privileges;
  bool owner_privileges;
};

// Sets owner and group on fd, or on dst_relname relative to dst_dirfd when fd is -1.
// 1 owner and group set; 0 an acceptable failure for lack of privilege (the group alone was
// tried); -require_preserve after a reported failure.
int copy_owner(const owner_copy_options &options, const char *dst_name, int dst_dirfd,
               const char *dst_relname, int fd, mode_t src_mode, uid_t owner, gid_t group, bool new_dst,
               mode_t dst_mode);
