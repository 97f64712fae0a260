// The per-file step of the installer: compare, copy, strip, timestamps, then owner, group and
// mode, in that order.
#pragma once

#include "install/copy_options.h"
#include "install/destination.h"
#include "install/settings.h"

// Installs from onto to. Reports its own failures.
bool install_one_file(const install_settings &settings, const copy_options &options, const char *from,
                      const destination &to);

// Installs source into settings.target_dir_name under its last component. index is the source's
// position among the operands: the first source creates a missing -t directory under -D, and the
// directory's descriptor is then kept in settings.target_dir_fd.
bool install_into_directory(install_settings &settings, const copy_options &options, const char *source,
                            int index);

// Installs from onto to in the file-to-file form, relative to one descriptor of to's directory.
bool install_file_to_file(const install_settings &settings, const copy_options &options, const char *from,
                          const char *to);

// What a descriptor given to set_final_attributes can do.
enum class descriptor_kind {
  open_file,  // opened for reading or writing: fchmod takes it
  path_only,  // opened with O_PATH
};

// Owner and group first (changing the owner may clear set-id bits), then the mode, given to the
// installed file through fd, so that no link is followed; through_acl: the mode is given through
// the ACL it implies, replacing one the file inherited.
bool set_final_attributes(const install_settings &settings, const char *to, int fd, descriptor_kind kind,
                          bool through_acl);
