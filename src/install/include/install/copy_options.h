// The record that drives the copy engine; the installer fills it once at start-up.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "install/backup.h"

struct hash_table;

enum dereference_symlink : std::uint32_t {
  DEREF_NEVER = 2,
  DEREF_COMMAND_LINE_ARGUMENTS = 3,
  DEREF_ALWAYS = 4,
};

enum sparse_type : std::uint32_t {
  SPARSE_NEVER = 1,
  SPARSE_AUTO = 2,
  SPARSE_ALWAYS = 3,
};

enum reflink_type : std::uint32_t {
  REFLINK_NEVER = 0,
  REFLINK_AUTO = 1,
  REFLINK_ALWAYS = 2,
};

struct copy_options {
  enum backup_type backup_type;
  dereference_symlink dereference;
  sparse_type sparse_mode;
  mode_t mode;  // mode the new file is created with and set to
  bool copy_as_regular;
  bool unlink_dest_before_opening;
  bool unlink_dest_after_failed_open;
  bool hard_link;
  bool install_mode;
  bool chown_privileges;
  bool owner_privileges;
  bool preserve_ownership;
  bool preserve_mode;
  bool preserve_timestamps;
  bool data_copy_required;
  bool require_preserve;
  bool preserve_xattr;
  bool set_mode;
  bool symbolic_link;
  bool verbose;
  bool debug;
  reflink_type reflink_mode;
  // Destinations created in this run (see dest_created_set_create), or null.
  hash_table *created_set;
};

// The installer's fixed values: mode 0600, no backups, links followed, holes kept where the
// source has them, cloning when possible, privileges as the effective user has them, no created
// set. The command line changes only the backup type, times, verbosity and the created set.
copy_options install_copy_defaults();
