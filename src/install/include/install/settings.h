// The installer's settings: filled while the command line is parsed and validated, read-only
// while files are installed.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "install/owner.h"

struct install_settings {
  bool strip_after_copy = false;
  const char *strip_command = "strip";
  bool strip_command_given = false;
  bool directory_mode_operation = false;
  bool compare_before_copy = false;
  bool create_leading = false;
  const char *owner_spec = nullptr;
  const char *group_spec = nullptr;
  std::uint32_t file_owner = unchanged_id;
  std::uint32_t file_group = unchanged_id;
  mode_t file_mode = 0755;
  mode_t directory_mode = 0755;
  mode_t directory_mode_mentioned = 07777;
  const char *mode_text = nullptr;
  bool backup_requested = false;
  const char *backup_control = nullptr;
  const char *backup_suffix_option = nullptr;
  const char *target_dir_name = nullptr;
  // The target directory's descriptor, AT_FDCWD, or -1 while a -t directory that -D is to
  // create does not exist yet.
  int target_dir_fd = -1;
  bool treat_dest_as_file = false;
  // The file-creation mask the installer was started with, for the strip program.
  mode_t caller_umask = 022;
};
