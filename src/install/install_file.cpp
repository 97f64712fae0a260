// The per-file step of the installer: the new file is made, stripped and given its times, owner
// and mode under a name of its own, through its descriptor, and only then put in place.
#include "install/install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "kitbox/acl_mode.h"
#include "install/compare.h"
#include "install/copy.h"
#include "kitbox/error.h"
#include "kitbox/fd_util.h"
#include "install/file_name.h"
#include "kitbox/i18n.h"
#include "kitbox/mkancesdirs.h"
#include "kitbox/path_descriptor.h"
#include "kitbox/quote.h"
#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"
#include "install/staging.h"
#include "strip.h"
#include "timestamps.h"
#include "kitbox/xalloc.h"

namespace {

bool changes_owner(const install_settings &settings) {
  return settings.file_owner != unchanged_id || settings.file_group != unchanged_id;
}

// What matters about the directory the new file is made in.
struct directory_traits {
  bool inherits_acl;  // new files get an ACL from its default ACL: modes go through an ACL
  bool shared;        // another user may rename or replace what this process makes there
};

// The traits of the destination's directory, learnt once per directory descriptor.
directory_traits traits_of(const destination &to) {
  int dirfd = to.dirfd;
  const char *relname = to.relname;
  static struct {
    int dirfd;
    bool known;
    directory_traits traits;
  } cache;
  bool plain_name = last_component(relname) == relname;
  if (plain_name && cache.known && cache.dirfd == dirfd) return cache.traits;
  kitbox::unique_malloc<char> directory(dirfd == AT_FDCWD ? xstrdup(".") : xstrdup(descriptor_name(dirfd).text));
  if (!plain_name) {
    directory.reset(join_file_name(directory.get(), relname, nullptr));
    *last_component(directory.get()) = '\0';
  }
  struct stat status;
  bool examined =
      plain_name ? fstatat(dirfd, "", &status, AT_EMPTY_PATH) == 0 : stat(directory.get(), &status) == 0;
  bool inherits = has_default_acl(directory.get());
  if (inherits && errno == ENOENT && dirfd != AT_FDCWD) {
    // Without /proc the directory is asked by the name it was given; nothing but the way the
    // mode is set depends on the answer.
    inherits = has_default_acl(kitbox::unique_malloc<char>(name_beside_destination(to, ".")).get());
  }
  directory_traits traits{inherits, true};
  if (examined) {
    // Others may write, without the sticky bit keeping them off this process's files; or the
    // directory belongs to someone else.
    bool open_to_others = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    traits.shared = open_to_others || (status.st_uid != geteuid() && status.st_uid != 0);
  }
  if (plain_name) cache = {dirfd, true, traits};
  return traits;
}

// Opens the destination without following a symbolic link and makes sure that it is the one
// expected. failure_format ("cannot ... %s") reports a failed open. An O_PATH descriptor, or
// none after a reported failure.
kitbox::unique_fd open_installed(const destination &to, const file_identity &expected, const char *failure_format) {
  bool opened;
  {
    kitbox::unique_fd fd(openat_nonstd(to.dirfd, to.relname, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    opened = fd && fstat(fd.get(), &status) == 0;
    if (opened && expected.matches(status)) return fd;
  }
  // Closed before the message.
  if (!opened)
    error(0, errno, failure_format, quote_file(to.name));
  else
    error(0, 0, _("%s was replaced while being installed"), quote_file(to.name));
  return kitbox::unique_fd();
}

// -C found the destination as installing would make it: times when due, then owner, group and
// mode again, through one descriptor of it.
// from_status is the source as examined before the comparison read it.
bool finish_kept(const install_settings &settings, const copy_options &options, const struct stat &from_status,
                 const destination &to, const file_identity &kept) {
  const char *open_failure = options.preserve_timestamps ? _("cannot set timestamps for %s")
                             : changes_owner(settings)   ? _("cannot change ownership of %s")
                                                         : _("cannot change permissions of %s");
  kitbox::unique_fd fd = open_installed(to, kept, open_failure);
  if (!fd) return false;
  return (!options.preserve_timestamps || apply_timestamps(from_status, to.name, fd.get())) &&
         set_final_attributes(settings, to.name, fd.get(), descriptor_kind::path_only, false);
}

// Runs the strip program on the staged file inside the private directory, reached through its
// descriptor, and takes what it left there as the new file: only a regular file with one link and
// this process's owner, which no other user can have put there. False after a reported failure.
bool strip_staged(const install_settings &settings, const char *to, staged_copy *staged) {
  staging &place = staged->place;
  // A program that replaces the file rather than rewriting it must not find it held open.
  staged->fd.reset();
  if (!run_strip(settings.strip_command, place.holder_fd, place.file, settings.caller_umask)) return false;
  remove_other_files(&place);

  {
    struct stat directory_now, holder, result;
    kitbox::unique_fd fd(openat_nonstd(place.holder_fd, place.file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd && fstat(fd.get(), &result) == 0 && fstat(place.holder_fd, &holder) == 0 &&
        fstatat(place.dirfd, place.entry, &directory_now, AT_SYMLINK_NOFOLLOW) == 0 &&
        directory_now.st_ino == holder.st_ino && directory_now.st_dev == holder.st_dev &&
        file_identity::made_here(result, S_IFREG)) {
      staged->fd = std::move(fd);
      staged->made = file_identity::of(result);
      return true;
    }
  }
  // The strip program worked on whatever another user put under the private directory's name.
  error(0, 0, _("%s was replaced while being installed"), quote_file(to));
  return false;
}

// Strips, then gives times when due, owner, group and mode to the staged file through its
// descriptor. False after a reported failure.
bool finish_staged(const install_settings &settings, const copy_options &options, const destination &to,
                   staged_copy *staged) {
  bool stripped = settings.strip_after_copy;
  if (stripped && !strip_staged(settings, to.name, staged)) {
    // Leaving an unstripped file behind would pass it off as installed.
    if (!discard_copy(staged)) error(1, errno, _("cannot unlink %s"), quote_file(to.name));
    return false;
  }
  // A regular file that was copied already carries its source's times.
  bool set_times = options.preserve_timestamps && (stripped || !staged->regular);
  if (staged->mode_ready && !set_times) return true;
  descriptor_kind kind = staged->regular ? descriptor_kind::open_file : descriptor_kind::path_only;
  if ((!set_times || apply_timestamps(staged->source, to.name, staged->fd.get())) &&
      set_final_attributes(settings, to.name, staged->fd.get(), kind, traits_of(to).inherits_acl))
    return true;
  discard_copy(staged);
  return false;
}

bool open_created_target(install_settings &settings, const copy_options &options, const char *destination) {
  if (!make_parents_keeping_wd(destination, options.verbose)) return false;
  int fd = open_nonstd(settings.target_dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error(0, errno, _("cannot open %s"), quote_file(destination));
    return false;
  }
  settings.target_dir_fd = fd;
  return true;
}

}  // namespace

bool set_final_attributes(const install_settings &settings, const char *to, int fd, descriptor_kind kind,
                          bool through_acl) {
  if (changes_owner(settings) &&
      fchownat(fd, "", settings.file_owner, settings.file_group, AT_EMPTY_PATH) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_file(to));
    return false;
  }
  int changed = through_acl                          ? apply_mode_acl(to, fd, settings.file_mode)
                : kind == descriptor_kind::open_file ? fchmod(fd, settings.file_mode)
                                                     : change_mode_of(fd, settings.file_mode);
  if (changed != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(to));
    return false;
  }
  return true;
}

bool install_one_file(const install_settings &settings, const copy_options &options, const char *from,
                      const destination &to) {
  if (settings.compare_before_copy) {
    final_attributes wanted{settings.file_mode, settings.file_owner, settings.file_group};
    file_identity kept;
    struct stat from_status;
    switch (copy_needed(wanted, from, to, &kept, &from_status)) {
      case compare_decision::keep:
        return finish_kept(settings, options, from_status, to, kept);
      case compare_decision::failed:
        return false;
      case compare_decision::copy:
        break;
    }
  }
  valid_options(&options);
  staged_copy staged;
  // A strip program works on the file by name, and in a shared directory another user could
  // swap the staged name: then the new file waits inside a directory no one else may enter.
  directory_traits traits = traits_of(to);
  bool private_directory = settings.strip_after_copy || traits.shared;
  // Without an owner to give, special bits or an inherited ACL, the final mode is all there is
  // to set, and a file without a name can be made with it.
  bool mode_at_creation = !changes_owner(settings) && (settings.file_mode & ~0777) == 0 && !traits.inherits_acl;
  return stage_copy(from, to, &options, private_directory,
                    mode_at_creation ? static_cast<int>(settings.file_mode) : -1, &staged) &&
         finish_staged(settings, options, to, &staged) && commit_copy(&staged, to, &options);
}

bool install_file_to_file(const install_settings &settings, const copy_options &options, const char *from,
                          const char *to) {
  // Every step works relative to one descriptor of the destination's directory, so that the
  // directory swapped for a symbolic link meanwhile is never followed. Where it cannot be
  // opened, the steps fail by the whole name and say why.
  std::string_view directory = directory_prefix(to);
  kitbox::unique_fd directory_fd;
  if (!directory.empty())
    directory_fd.reset(open_nonstd(kitbox::unique_malloc<char>(text_copy(directory)).get(),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
  return install_one_file(settings, options, from,
                          directory_fd ? destination{directory_fd.get(), to + directory.size(), to}
                                       : destination{AT_FDCWD, to, to});
}

bool install_into_directory(install_settings &settings, const copy_options &options, const char *source,
                            int index) {
  char *relname;
  kitbox::unique_malloc<char> name(join_file_name(settings.target_dir_name, last_component(source), &relname));
  // Only the first source may create a missing -t directory; later ones fail quietly after it.
  bool target_ready =
      settings.target_dir_fd != -1 || (index == 0 && open_created_target(settings, options, name.get()));
  return target_ready &&
         install_one_file(settings, options, source, {settings.target_dir_fd, relname, name.get()});
}
