// The per-file step of the installer and the final owner and mode, given through a descriptor of
// the installed file so that no name swapped meanwhile is followed.
#include "install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "compare.h"
#include "copy.h"
#include "error.h"
#include "file_name.h"
#include "i18n.h"
#include "mkancesdirs.h"
#include "quote.h"
#include "strip.h"
#include "timestamps.h"

namespace {

bool changes_owner(const install_settings &settings) {
  return settings.file_owner != unchanged_id || settings.file_group != unchanged_id;
}

// Opens the file at relname without following a symbolic link and makes sure that it is the one
// expected. After stripping, a file the strip program renamed over it is accepted as well: a
// regular file with one link, owned by this process, which nobody else could have put there.
// -1 after a reported failure.
int open_installed(const install_settings &settings, const char *to, int dirfd, const char *relname,
                   const file_identity &expected, bool stripped) {
  int fd = openat(dirfd, relname, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    int open_errno = errno;
    if (fd >= 0) close(fd);
    error(0, open_errno,
          changes_owner(settings) ? _("cannot change ownership of %s") : _("cannot change permissions of %s"),
          quote_file(to));
    return -1;
  }
  bool made_by_strip =
      stripped && S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid();
  if (!expected.matches(status) && !made_by_strip) {
    close(fd);
    error(0, 0, _("%s was replaced while being installed"), quote_file(to));
    return -1;
  }
  return fd;
}

// The system call that changes a mode through an O_PATH descriptor (Linux 6.6), numbered alike
// on every architecture; older system headers lack the name.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// chmod through an O_PATH descriptor, which fchmod does not take; older kernels reach the file
// through its /proc entry instead.
int change_mode_of(int fd, mode_t mode) {
  if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return chmod(path, mode);
}

// Copies and strips; *copied tells whether a new file was made, *stripped whether it was
// stripped, *installed which file holds the destination's name afterwards.
bool make_copy(const install_settings &settings, const copy_options &options, const char *from,
               const char *to, int dirfd, const char *relname, bool *copied, bool *stripped,
               file_identity *installed) {
  final_attributes wanted{settings.file_mode, settings.file_owner, settings.file_group};
  if (settings.compare_before_copy) {
    switch (copy_needed(wanted, from, to, dirfd, relname, installed)) {
      case compare_decision::keep:
        return true;
      case compare_decision::failed:
        return false;
      case compare_decision::copy:
        break;
    }
  }

  valid_options(&options);
  if (!copy_one(from, to, dirfd, relname, &options, installed)) return false;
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

}  // namespace

bool set_final_attributes(const install_settings &settings, const char *to, int dirfd, const char *relname,
                          const file_identity &expected, bool stripped) {
  int fd = open_installed(settings, to, dirfd, relname, expected, stripped);
  if (fd < 0) return false;
  bool ok = true;
  if (changes_owner(settings) &&
      fchownat(fd, "", settings.file_owner, settings.file_group, AT_EMPTY_PATH) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_file(to));
    ok = false;
  }
  if (ok && change_mode_of(fd, settings.file_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(to));
    ok = false;
  }
  close(fd);
  return ok;
}

bool install_one_file(const install_settings &settings, const copy_options &options, const char *from,
                      const char *to, int dirfd, const char *relname) {
  struct stat from_status;
  if (options.preserve_timestamps && stat(from, &from_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(from));
    return false;
  }
  bool copied = false;
  bool stripped = false;
  file_identity installed;
  if (!make_copy(settings, options, from, to, dirfd, relname, &copied, &stripped, &installed)) return false;

  // A regular file that was copied already carries its source's times.
  if (options.preserve_timestamps && (stripped || !S_ISREG(from_status.st_mode) || !copied) &&
      !apply_timestamps(from_status, to, dirfd, relname))
    return false;
  return set_final_attributes(settings, to, dirfd, relname, installed, stripped);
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
