// Creating one operand of the installer's directory mode: the directory and its missing
// parents, then the requested owner, group and mode.
#pragma once

#include <sys/types.h>

#include "kitbox/savewd.h"

struct install_dir_options {
  mode_t mode;       // the directory mode
  mode_t mode_bits;  // the bits the mode text mentions
  uid_t owner;       // (uid_t) -1: unchanged
  gid_t group;       // (gid_t) -1: unchanged
  bool verbose;      // announce "creating directory %s"
};

// 0 success, 1 failure (reported).
int make_install_dir(const char *dir, savewd *wd, const install_dir_options &options);
