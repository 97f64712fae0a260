// The per-file step of the installer, with the final times, owner and mode given through a
// descriptor of the installed file so that no name swapped meanwhile is followed.
#include "install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "compare.h"
#include "copy.h"
#include "error.h"
#include "file_name.h"
#include "i18n.h"
#include "mkancesdirs.h"
#include "path_descriptor.h"
#include "quote.h"
#include "strip.h"
#include "timestamps.h"

namespace {

bool changes_owner(const install_settings &settings) {
  return settings.file_owner != unchanged_id || settings.file_group != unchanged_id;
}

// Opens the file at relname without following a symbolic link and makes sure that it is the one
// expected. After stripping, a file the strip program renamed over it is accepted as well, being
// one that nobody else could have put there. failure_format ("cannot ... %s") reports a failed
// open. An O_PATH descriptor, or -1 after a reported failure.
int open_installed(const char *to, int dirfd, const char *relname, const file_identity &expected,
                   bool stripped, const char *failure_format) {
  int fd = openat(dirfd, relname, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    int open_errno = errno;
    if (fd >= 0) close(fd);
    error(0, open_errno, failure_format, quote_file(to));
    return -1;
  }
  if (!expected.matches(status) && !(stripped && file_identity::made_here(status, S_IFREG))) {
    close(fd);
    error(0, 0, _("%s was replaced while being installed"), quote_file(to));
    return -1;
  }
  return fd;
}

// What make_copy did.
struct copy_outcome {
  bool copied = false;      // a new file was made
  bool stripped = false;    // and stripped
  file_identity installed;  // the file that holds the destination's name
  char *aside = nullptr;    // the old destination waiting under a name of the engine's own
};

// Compares, copies and strips. A strip that fails leaves no unstripped file behind: the old
// destination takes the name back, or else the new file is removed.
bool make_copy(const install_settings &settings, const copy_options &options, const char *from,
               const char *to, int dirfd, const char *relname, copy_outcome *outcome) {
  final_attributes wanted{settings.file_mode, settings.file_owner, settings.file_group};
  if (settings.compare_before_copy) {
    switch (copy_needed(wanted, from, to, dirfd, relname, &outcome->installed)) {
      case compare_decision::keep:
        return true;
      case compare_decision::failed:
        return false;
      case compare_decision::copy:
        break;
    }
  }

  valid_options(&options);
  if (!copy_one(from, to, dirfd, relname, &options, &outcome->installed, &outcome->aside)) return false;
  outcome->copied = true;
  if (!settings.strip_after_copy) return true;
  if (!run_strip(settings.strip_command, to)) {
    // Leaving an unstripped file behind would pass it off as installed.
    bool restored = outcome->aside != nullptr && settle_aside(dirfd, to, relname, outcome->aside, false);
    std::free(outcome->aside);
    outcome->aside = nullptr;
    if (!restored && unlinkat(dirfd, relname, 0) != 0) error(1, errno, _("cannot unlink %s"), quote_file(to));
    return false;
  }
  outcome->stripped = true;
  return true;
}

bool open_created_target(install_settings &settings, const copy_options &options, const char *destination) {
  if (!make_parents_keeping_wd(destination, options.verbose)) return false;
  int fd = open(settings.target_dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error(0, errno, _("cannot open %s"), quote_file(destination));
    return false;
  }
  settings.target_dir_fd = fd;
  return true;
}

// Times when they are due, then owner, group and mode, all through one descriptor of the
// installed file.
bool finish_installed(const install_settings &settings, const copy_options &options,
                      const struct stat &from_status, const char *to, int dirfd, const char *relname,
                      const copy_outcome &outcome) {
  // A regular file that was copied already carries its source's times.
  bool set_times =
      options.preserve_timestamps && (outcome.stripped || !S_ISREG(from_status.st_mode) || !outcome.copied);
  const char *open_failure = set_times                 ? _("cannot set timestamps for %s")
                             : changes_owner(settings) ? _("cannot change ownership of %s")
                                                       : _("cannot change permissions of %s");
  int fd = open_installed(to, dirfd, relname, outcome.installed, outcome.stripped, open_failure);
  if (fd < 0) return false;
  bool ok = (!set_times || apply_timestamps(from_status, to, fd)) && set_final_attributes(settings, to, fd);
  close(fd);
  return ok;
}

}  // namespace

bool set_final_attributes(const install_settings &settings, const char *to, int fd) {
  if (changes_owner(settings) &&
      fchownat(fd, "", settings.file_owner, settings.file_group, AT_EMPTY_PATH) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_file(to));
    return false;
  }
  if (change_mode_of(fd, settings.file_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(to));
    return false;
  }
  return true;
}

bool install_one_file(const install_settings &settings, const copy_options &options, const char *from,
                      const char *to, int dirfd, const char *relname) {
  struct stat from_status;
  if (options.preserve_timestamps && stat(from, &from_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(from));
    return false;
  }
  copy_outcome outcome;
  bool ok = make_copy(settings, options, from, to, dirfd, relname, &outcome) &&
            finish_installed(settings, options, from_status, to, dirfd, relname, outcome);
  // The old destination is given up only now that its successor is complete.
  if (outcome.aside != nullptr && !settle_aside(dirfd, to, relname, outcome.aside, ok)) ok = false;
  std::free(outcome.aside);
  return ok;
}

bool install_into_directory(install_settings &settings, const copy_options &options, const char *source,
                            int index) {
  char *relname;
  char *destination = join_file_name(settings.target_dir_name, last_component(source), &relname);
  // Only the first source may create a missing -t directory; later ones fail quietly after it.
  bool target_ready =
      settings.target_dir_fd != -1 || (index == 0 && open_created_target(settings, options, destination));
  bool installed = target_ready &&
                   install_one_file(settings, options, source, destination, settings.target_dir_fd, relname);
  std::free(destination);
  return installed;
}
