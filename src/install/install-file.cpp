/*
 * Brings one source to its destination: an optional comparison that can skip the copy, then
 * copying, stripping, timestamps, ownership and permission bits. install_one_file runs these steps
 * in that order and stops at the first failure; times and attributes come late because copying and
 * stripping rewrite the file. install_into_directory joins the target directory with the source's
 * last component and hands over the name relative to target_dir_fd. That descriptor is shared
 * state in the settings: it is -1 until the directory is open, then serves the later sources too.
 */
#include "install-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "compare.h"
#include "copy.h"
#include "error.h"
#include "file-name.h"
#include "i18n.h"
#include "mkancesdirs.h"
#include "quote.h"
#include "strip.h"
#include "timestamps.h"

bool set_final_attributes(const install_settings &settings, const char *to, int dirfd,
                          const char *relname) {
  // Ownership goes first because a change of owner can clear the set-user-ID and set-group-ID
  // bits, which the mode set afterwards puts back.
  if (settings.file_owner != unchanged_id || settings.file_group != unchanged_id) {
    if (fchownat(dirfd, relname, settings.file_owner, settings.file_group, AT_SYMLINK_NOFOLLOW) !=
        0) {
      error(0, errno, _("cannot change ownership of %s"), quote_file(to));
      return false;
    }
  }
  if (fchmodat(dirfd, relname, settings.file_mode, 0) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(to));
    return false;
  }
  return true;
}

namespace {

// Copies and strips; *copied tells whether a new file was made, *stripped whether it was stripped.
bool make_copy(const install_settings &settings, const copy_options &options, const char *from,
               const char *to, int dirfd, const char *relname, bool *copied, bool *stripped) {
  final_attributes wanted{settings.file_mode, settings.file_owner, settings.file_group};
  // Success with *copied left false: the destination needs no new contents, but install_one_file
  // still sets its attributes.
  if (settings.compare_before_copy && !copy_needed(wanted, from, dirfd, relname)) return true;

  valid_options(&options);
  if (!copy_one(from, to, dirfd, relname, &options)) return false;
  *copied = true;
  if (!settings.strip_after_copy) return true;
  if (!run_strip(settings.strip_command, to)) {
    // Leaving an unstripped file behind would pass it off as installed.
    if (unlinkat(dirfd, relname, 0) != 0) error(1, errno, _("cannot unlink %s"), quote_file(to));
    return false;
  }
  *stripped = true;
  return true;
}

}  // namespace

bool install_one_file(const install_settings &settings, const copy_options &options,
                      const char *from, const char *to, int dirfd, const char *relname) {
  struct stat from_status;
  // The times are taken before the copy, since reading the source can change its access time.
  if (options.preserve_timestamps && stat(from, &from_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(from));
    return false;
  }
  bool copied = false;
  bool stripped = false;
  if (!make_copy(settings, options, from, to, dirfd, relname, &copied, &stripped)) return false;

  // A regular file that was copied already carries its source's times.
  if (options.preserve_timestamps && (stripped || !S_ISREG(from_status.st_mode) || !copied) &&
      !apply_timestamps(from_status, to, dirfd, relname))
    return false;
  return set_final_attributes(settings, to, dirfd, relname);
}

namespace {

bool open_created_target(install_settings &settings, const copy_options &options,
                         const char *source, const char *destination) {
  if (!make_parents_keeping_wd(source, destination, options.verbose, true)) return false;
  // O_PATH is enough, as the descriptor only serves as the base for relative names. Creating the
  // parents of destination has made this very directory.
  int fd = open(settings.target_dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error(0, errno, _("cannot open %s"), quote_file(destination));
    return false;
  }
  settings.target_dir_fd = fd;
  return true;
}

}  // namespace

bool install_into_directory(install_settings &settings, const copy_options &options,
                            const char *source, int index) {
  // Points into destination, so it must not be used after the free below.
  char *relname;
  char *destination = join_file_name(settings.target_dir_name, last_component(source), &relname);
  // Only the first source may create a missing -t directory; later ones fail quietly after it.
  bool target_ready = settings.target_dir_fd != -1 ||
                      (index == 0 && open_created_target(settings, options, source, destination));
  bool installed = target_ready && install_one_file(settings, options, source, destination,
                                                    settings.target_dir_fd, relname);
  std::free(destination);
  return installed;
}
