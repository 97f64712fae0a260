// The per-file step of the installer: compare, copy, strip, timestamps, then owner, group and
// mode, in that order.
#pragma once

#include "copy_options.h"
#include "settings.h"

// Installs from onto to, which is relname relative to dirfd (to is what messages show).
// Reports its own failures.
bool install_one_file(const install_settings &settings, const copy_options &options, const char *from,
                      const char *to, int dirfd, const char *relname);

// Installs source into settings.target_dir_name under its last component. index is the source's
// position among the operands: the first source creates a missing -t directory under -D, and the
// directory's descriptor is then kept in settings.target_dir_fd.
bool install_into_directory(install_settings &settings, const copy_options &options, const char *source,
                            int index);

// Owner and group first (changing the owner may clear set-id bits), then the mode, given to
// the installed file through fd, its O_PATH descriptor, so that no link is followed.
bool set_final_attributes(const install_settings &settings, const char *to, int fd);
