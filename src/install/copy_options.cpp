// The installer's fixed copy options.
#include "install/copy_options.h"

#include <unistd.h>

// Value-initializes the whole structure before assigning the installer's choices, so an option not
// set here never holds garbage.
copy_options install_copy_defaults() {
  copy_options options{};
  options.backup_type = no_backups;
  options.dereference = DEREF_ALWAYS;
  options.sparse_mode = SPARSE_AUTO;
  options.mode = 0600;
  options.unlink_dest_before_opening = true;
  options.unlink_dest_after_failed_open = true;
  options.install_mode = true;
  // Follows the effective user ID, not the real one.
  options.chown_privileges = options.owner_privileges = geteuid() == 0;
  options.data_copy_required = true;
  options.set_mode = true;
  // A clone is tried first; where unsupported, the data is copied instead.
  options.reflink_mode = REFLINK_AUTO;
  return options;
}
