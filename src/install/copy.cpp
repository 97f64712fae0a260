// Copying one source file to one destination name: refusals, backup or removal of the old
// destination, creation by file type, and the undo of a backup.
#include "install/copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "created_set.h"
#include "kitbox/acl_mode.h"
#include "install/copy_regular.h"
#include "kitbox/error.h"
#include "kitbox/fd_util.h"
#include "install/file_name.h"
#include "kitbox/i18n.h"
#include "kitbox/path_descriptor.h"
#include "kitbox/quote.h"
#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"
#include "path_walk.h"
#include "install/rename_at_flags.h"
#include "install/staging.h"
#include "kitbox/xalloc.h"

// The system library's reporter of failed assertions, also present when assertions are compiled
// out.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                           const char *function) noexcept;

namespace {

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// The directory part of name: what precedes its last component, without trailing slashes ("/"
// for a name directly under the root, "." for none), in a malloc'd text.
char *directory_part(const char *name) {
  std::string_view directory = directory_prefix(name);
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  return text_copy(directory.empty() ? "." : directory);
}

// Whether copying may go ahead although source and destination may be one file; the source
// status follows links, the destination status does not.
bool same_file_ok(const char *src_name, const struct stat &src_status, const destination &dst,
                  const struct stat &dst_status, const copy_options *options) {
  if (!same_inode(src_status, dst_status)) return true;
  struct stat src_link, dst_link;
  if (fstatat(dst.dirfd, dst.at(), &dst_link, AT_SYMLINK_NOFOLLOW) != 0 || lstat(src_name, &src_link) != 0)
    return true;
  bool same_link = same_inode(src_link, dst_link);
  bool src_is_link = S_ISLNK(src_link.st_mode);
  bool dst_is_link = S_ISLNK(dst_link.st_mode);
  if (src_is_link && dst_is_link) return true;
  if (options->backup_type != no_backups) {
    if (!same_link) return !(src_is_link && !dst_is_link);
    return !same_name_at(AT_FDCWD, src_name, dst.dirfd, dst.at());
  }
  if (dst_is_link) return true;
  if (same_link && dst_link.st_nlink > 1 && !same_name_at(AT_FDCWD, src_name, dst.dirfd, dst.at()))
    return true;
  return !src_is_link && !dst_is_link && !same_link;
}

// Renames the old destination back from aside to its name, unless something took that name
// meanwhile. False after reporting "cannot un-backup %s".
bool put_back(const destination &dst, const char *aside) {
  if (rename_at_flags(dst.dirfd, aside, dst.dirfd, dst.at(), rename_no_replace) == 0) return true;
  error(0, errno, _("cannot un-backup %s"), quote_file(dst.name));
  return false;
}

// Whether the backup of the destination would take the name of the source itself.
bool backup_would_destroy_source(const char *src_name, const struct stat &src_status, const destination &dst) {
  std::string_view src_base = base_name(src_name);
  std::string_view dst_base = base_name(dst.name);
  std::string_view suffix = simple_backup_suffix;
  if (!(src_base.size() == dst_base.size() + suffix.size() &&
        std::string_view(src_base.data(), dst_base.size()) == dst_base &&
        std::string_view(src_base.data() + dst_base.size(), suffix.size()) == suffix))
    return false;
  std::size_t suffix_length = suffix.size();
  std::size_t relname_length = strlen(dst.relname);
  kitbox::unique_malloc<char> backup(static_cast<char *>(xmalloc(relname_length + suffix_length + 1)));
  memcpy(backup.get(), dst.relname, relname_length);
  memcpy(backup.get() + relname_length, simple_backup_suffix, suffix_length + 1);
  struct stat backup_status;
  return fstatat(dst.dirfd, backup.get(), &backup_status, 0) == 0 && same_inode(backup_status, src_status);
}

// Opens the special file of this type just made at drel, without following a symbolic link,
// and makes sure that no other file took its name meanwhile. Its O_PATH descriptor, or -1 after
// "%s was replaced while being installed".
kitbox::unique_fd open_made_special(int dirfd, const char *drel, const char *dst_name, mode_t type,
                                    file_identity *made) {
  {
    kitbox::unique_fd fd(openat_nonstd(dirfd, drel, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (fd && fstat(fd.get(), &status) == 0 && file_identity::made_here(status, type)) {
      *made = file_identity::of(status);
      return fd;
    }
  }
  error(0, 0, _("%s was replaced while being installed"), quote_file(dst_name));
  return kitbox::unique_fd();
}

// Gives a special file just made, through its O_PATH descriptor fd, the source's times when
// they are preserved and then mode. False after reporting a failure that counts.
bool finish_special(int fd, const char *dst_name, const struct stat &src_status, mode_t mode,
                    const copy_options *options) {
  if (options->preserve_timestamps) {
    const struct timespec times[2] = {src_status.st_atim, src_status.st_mtim};
    if (change_times_of(fd, times) != 0) {
      error(0, errno, _("preserving times for %s"), quote_file(dst_name));
      if (options->require_preserve) return false;
    }
  }
  return set_mode_acl(dst_name, fd, mode) == 0;
}

}  // namespace

void valid_options(const copy_options *co) {
  // Reported like a failed assertion, but checked in every build.
#define KITBOX_CHECK(condition)                                                         \
  do {                                                                                  \
    if (!(condition)) __assert_fail(#condition, "src/copy", __LINE__, "valid_options"); \
  } while (0)
  KITBOX_CHECK(((unsigned int)(co->backup_type) <= numbered_backups));
  KITBOX_CHECK(((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO ||
                (co->sparse_mode) == SPARSE_ALWAYS));
  KITBOX_CHECK(((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == REFLINK_AUTO ||
                (co->reflink_mode) == REFLINK_ALWAYS));
  KITBOX_CHECK(!(co->hard_link && co->symbolic_link));
  KITBOX_CHECK(!(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO));
#undef KITBOX_CHECK
}

char *name_beside_destination(const destination &dst, const char *name) {
  std::size_t dst_length = strlen(dst.name);
  std::size_t relname_length = strlen(dst.relname);
  std::size_t prefix =
      relname_length <= dst_length && strcmp(dst.name + dst_length - relname_length, dst.relname) == 0
          ? dst_length - relname_length
          : 0;
  std::size_t name_size = strlen(name) + 1;
  char *joined = static_cast<char *>(xmalloc(prefix + name_size));
  memcpy(joined, dst.name, prefix);
  memcpy(joined + prefix, name, name_size);
  return joined;
}

bool same_name_at(int dirfd1, const char *name1, int dirfd2, const char *name2) {
  if (base_name(name1) != base_name(name2)) return false;
  kitbox::unique_malloc<char> dir1(directory_part(name1));
  kitbox::unique_malloc<char> dir2(directory_part(name2));
  struct stat status1, status2;
  // The directories are followed: a name that reaches the same directory through a symbolic
  // link is the same directory entry.
  if (fstatat(dirfd1, dir1.get(), &status1, 0) != 0) error(EXIT_FAILURE, errno, "%s", quote_file(dir1.get()));
  if (fstatat(dirfd2, dir2.get(), &status2, 0) != 0) error(EXIT_FAILURE, errno, "%s", quote_file(dir2.get()));
  return same_inode(status1, status2);
}

void announce_copy(const char *format, const char *src_name, const char *dst_name, const char *backup_name) {
  printf(format, quote_file_n(0, src_name), quote_file_n(1, dst_name));
  if (backup_name != nullptr) printf(_(" (backup: %s)"), quote_file(backup_name));
  putchar('\n');
}

namespace {

// Learns what the source is, then opens it when its data is to be read: a special file is
// recreated and never opened, which would run its driver. A regular one that cannot be opened
// reports the failed open (*open_errno) where reading would begin; one replaced before its open
// is skipped. *fd is -1 for every source whose data is not read.
bool open_source(const char *src_name, const copy_options *options, kitbox::unique_fd *fd, struct stat *status,
                 int *open_errno) {
  bool follow = options->dereference != DEREF_NEVER;
  if (fstatat(AT_FDCWD, src_name, status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(src_name));
    return false;
  }
  if (!S_ISREG(status->st_mode) && !options->copy_as_regular) return true;
  // Not blocking on a FIFO, and never becoming a terminal's controlling process, should one
  // take the name between the look and the open.
  kitbox::unique_fd source(
      open_nonstd(src_name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  *open_errno = errno;
  if (!source) return true;
  // What was examined decided how to copy; another file under the name now is not copied.
  struct stat opened;
  bool examined = fstat(source.get(), &opened) == 0;
  if (!examined || !same_inode(opened, *status)) {
    if (!examined)
      error(0, errno, _("cannot fstat %s"), quote_file(src_name));
    else
      error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote_file(src_name));
    return false;
  }
  *status = opened;
  *fd = std::move(source);
  return true;
}

// Creates the staged file by type: a regular file open for writing in *fd, or the source's
// special type. A taken random name is replaced by another. False with errno.
bool create_staged(staging *place, const destination &dst, const struct stat &src_status, mode_t perms,
                   bool regular, kitbox::unique_fd *fd) {
  for (int attempt = 0;; attempt++) {
    // Guarded from before the name exists, so that no signal can leave it behind.
    guard_staging(place);
    int made;
    if (regular) {
      fd->reset(openat_nonstd(place->holder_fd, place->file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms));
      made = fd->get();
    } else {
      // Open to no one else until its final owner and mode are given.
      mode_t type = src_status.st_mode & S_IFMT;
      made = mknodat(place->holder_fd, place->file, type | S_IRUSR | S_IWUSR,
                     S_ISFIFO(src_status.st_mode) ? 0 : src_status.st_rdev);
      if (made != 0 && errno != EEXIST && S_ISFIFO(src_status.st_mode))
        made = mkfifoat(place->holder_fd, place->file, S_IRUSR | S_IWUSR);
    }
    if (made >= 0) return true;
    int create_errno = errno;
    // A name that was taken is someone else's.
    if (!place->in_private_directory()) guard_staging(nullptr);
    errno = create_errno;
    if (errno != EEXIST || place->in_private_directory() || attempt == 100) return false;
    stage_next_to(place, dst.dirfd, dst.relname);
  }
}

// The message of a failure to make the destination of this type.
void report_creation_failure(const char *dst_name, const char *src_name, mode_t type, int errnum) {
  if (S_ISREG(type)) {
    std::size_t dst_length = strlen(dst_name);
    if (errnum == EISDIR && dst_length != 0 && dst_name[dst_length - 1] == '/') errnum = ENOTDIR;
    error(0, errnum, _("cannot create regular file %s"), quote_file(dst_name));
  } else if (S_ISFIFO(type)) {
    error(0, errnum, _("cannot create fifo %s"), quote_file(dst_name));
  } else if (S_ISCHR(type) || S_ISBLK(type) || S_ISSOCK(type)) {
    error(0, errnum, _("cannot create special file %s"), quote_file(dst_name));
  } else {
    error(0, 0, _("%s has unknown file type"), quote_file(src_name));
  }
}

// Fills the staged regular file from the open source and gives it the source's times when they
// are preserved. False after a reported failure.
bool fill_staged(int src_fd, const char *src_name, const char *dst_name, const copy_options *options,
                 staged_copy *staged, const struct stat *known) {
  struct stat status;
  // A file that no created set records and that no backup step needs to recognise is known
  // well enough from the first one made in its directory.
  if (known->st_dev != 0 && options->created_set == nullptr && options->backup_type == no_backups) {
    status = *known;
  } else if (fstat(staged->fd.get(), &status) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_file(dst_name));
    return false;
  } else {
    staged->made = file_identity::of(status);
  }
  if (!fill_regular(src_fd, staged->source, staged->fd.get(), status, src_name, dst_name, options)) return false;
  if (options->preserve_timestamps) {
    const struct timespec times[2] = {staged->source.st_atim, staged->source.st_mtim};
    if (change_times_of(staged->fd.get(), times) != 0) {
      error(0, errno, _("preserving times for %s"), quote_file(dst_name));
      if (options->require_preserve) return false;
    }
  }
  return true;
}

// The mover that only learns which name the backup would take.
int foreseeing_backup(void *, int, const char *, const char *, unsigned int) { return 0; }

// The refusals of an existing destination whatever the backups: the source itself (or reached
// through it), a directory that no backup keeps, a file made in this run. False after reporting
// one.
bool destination_replaceable(const char *src_name, const struct stat &src_status, const destination &dst,
                             const struct stat &dst_status, const copy_options *options) {
  if (!same_file_ok(src_name, src_status, dst, dst_status, options) ||
      // Where the source is reached through the destination, a symbolic link (itself, or a
      // link in the source's chain or directories), replacing it would lose the source.
      (S_ISLNK(dst_status.st_mode) && lookup_meets_link(src_name, dst_status))) {
    error(0, 0, _("%s and %s are the same file"), quote_file_n(0, src_name), quote_file_n(1, dst.name));
    return false;
  }
  if (S_ISDIR(dst_status.st_mode) && options->backup_type == no_backups) {
    error(0, 0, _("cannot overwrite directory %s with non-directory %s"), quote_file_n(0, dst.name),
          quote_file_n(1, src_name));
    return false;
  }
  if (options->created_set != nullptr && options->backup_type != numbered_backups &&
      was_created(options->created_set, dst.relname, dst_status)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_file_n(0, dst.name),
          quote_file_n(1, src_name));
    return false;
  }
  return true;
}

// Checks the backup the existing destination will get: not the source's own name. Sets
// *backup_display to the backup's name as messages show it. False after a reported refusal.
bool backup_possible(const char *src_name, const struct stat &src_status, const destination &dst,
                     const copy_options *options, kitbox::unique_malloc<char> *backup_display) {
  if (options->backup_type != numbered_backups && backup_would_destroy_source(src_name, src_status, dst)) {
    error(0, 0, _("backing up %s might destroy source;  %s not copied"), quote_file_n(0, dst.name),
          quote_file_n(1, src_name));
    return false;
  }
  // The name the backup will take, for the announcement; it is taken only once the new file is
  // complete.
  kitbox::unique_malloc<char> backup(
      make_backup(dst.dirfd, dst.relname, options->backup_type, backup_mover{foreseeing_backup}));
  if (!backup) {
    error(0, errno, _("cannot backup %s"), quote_file(dst.name));
    return false;
  }
  backup_display->reset(name_beside_destination(dst, backup.get()));
  return true;
}

// Checks the existing destination against the source (destination_replaceable), then what
// replacing it takes: a directory kept under backups is refused, "removed %s" is printed for a
// destination to be replaced without backup, and a backup is checked (backup_possible). False
// after a reported refusal.
bool check_destination(const char *src_name, const struct stat &src_status, const destination &dst,
                       const struct stat &dst_status, const copy_options *options,
                       kitbox::unique_malloc<char> *backup_display) {
  if (!destination_replaceable(src_name, src_status, dst, dst_status, options)) return false;
  if (S_ISDIR(dst_status.st_mode)) {
    // A directory kept under backups is neither backed up nor removed.
    if (options->verbose) announce_copy("%s -> %s", src_name, dst.name, nullptr);
    error(0, EISDIR, _("cannot remove %s"), quote_file(dst.name));
    return false;
  }
  if (options->backup_type == no_backups) {
    if (options->verbose) printf(_("removed %s\n"), quote_file(dst.name));
    return true;
  }
  return backup_possible(src_name, src_status, dst, options, backup_display);
}

// Errors of linkat that say this file cannot get another link here, while a rename still can
// move it.
bool link_unavailable(int errnum) {
  return errnum == EPERM || errnum == EOPNOTSUPP || errnum == EMLINK || errnum == ENOSYS;
}

// Errors of an exchanging rename that say the file system does not do it.
bool exchange_unavailable(int errnum) { return errnum == EINVAL || errnum == ENOSYS || errnum == EOPNOTSUPP; }

// Keeps the old destination under its backup name while it still holds its own: a hard link.
// A simple backup replaces the previous one, so that the link is made under a fresh name first
// and renamed over it.
int linking_backup(void *, int dirfd, const char *file, const char *backup, unsigned int flags) {
  if (linkat(dirfd, file, dirfd, backup, 0) == 0) return 0;
  if (errno != EEXIST || flags == rename_no_replace) return -1;
  kitbox::unique_malloc<char> fresh(fresh_name_next_to(backup));
  // The fresh name lives for a few calls that no signal may cut short.
  sigset_t interrupting, previous;
  interrupting_signals(&interrupting);
  sigprocmask(SIG_BLOCK, &interrupting, &previous);
  int result = linkat(dirfd, file, dirfd, fresh.get(), 0);
  if (result == 0 && (result = renameat(dirfd, fresh.get(), dirfd, backup)) != 0) {
    int rename_errno = errno;
    unlinkat(dirfd, fresh.get(), 0);
    errno = rename_errno;
  } else if (result == 0) {
    // Renaming one link of a file over another does nothing: where the backup already was this
    // file (as an interrupted or racing installer leaves it), the fresh name is still there,
    // and only then (a rename that moved it took the name away).
    unlinkat(dirfd, fresh.get(), 0);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// Moves the old destination, which an exchanging rename put under the staged name, to its
// backup name.
int moving_staged_backup(void *context, int dirfd, const char *, const char *backup, unsigned int flags) {
  const staging *place = static_cast<const staging *>(context);
  return rename_at_flags(place->holder_fd, place->file, dirfd, backup, flags);
}

bool rename_staged_over(const staged_copy &staged, const destination &dst) {
  if (renameat(staged.place.holder_fd, staged.place.file, dst.dirfd, dst.at()) == 0) return true;
  report_creation_failure(dst.name, dst.name, staged.source.st_mode & S_IFMT, errno);
  return false;
}

// How one way of keeping the old destination as its backup went.
enum class replace_outcome {
  done,         // replaced, the backup made
  failed,       // reported
  unavailable,  // the file system cannot do it this way: the next one is tried
};

// Keeps the old destination by a hard link under its backup name, then renames the staged file
// over it.
replace_outcome replace_with_linked_backup(const staged_copy &staged, const destination &dst,
                                           const copy_options *options) {
  // A backup link made for a destination that is then not replaced would stand for an install
  // that never happened (a simple one in place of the older backup): no signal may come between
  // the link and the rename.
  sigset_t interrupting, previous;
  interrupting_signals(&interrupting);
  sigprocmask(SIG_BLOCK, &interrupting, &previous);
  kitbox::unique_malloc<char> backup(
      make_backup(dst.dirfd, dst.relname, options->backup_type, backup_mover{linking_backup}));
  bool linked = backup || errno == ENOENT;
  bool replaced = linked && rename_staged_over(staged, dst);
  int backup_errno = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = backup_errno;
  if (linked) return replaced ? replace_outcome::done : replace_outcome::failed;
  if (link_unavailable(errno)) return replace_outcome::unavailable;
  error(0, errno, _("cannot backup %s"), quote_file(dst.name));
  return replace_outcome::failed;
}

// After an exchanging rename put the new file in place and the old one under the staged name:
// moves the old one on to its backup name, or, where that fails, exchanges the two back.
bool back_up_exchanged(staged_copy *staged, const destination &dst, const copy_options *options, bool *consumed) {
  staging &place = staged->place;
  kitbox::unique_malloc<char> backup(
      make_backup(dst.dirfd, dst.relname, options->backup_type, backup_mover{moving_staged_backup, &place}));
  if (backup) {
    // The staged name is gone; what is left to remove is a private directory.
    guard_staging(&place);
    *consumed = true;
    return true;
  }
  error(0, errno, _("cannot backup %s"), quote_file(dst.name));
  // The old destination goes back, and the new file with it under the staged name only when
  // the destination still held it.
  struct stat now;
  if (renameat2(place.holder_fd, place.file, dst.dirfd, dst.at(), RENAME_EXCHANGE) != 0 ||
      fstatat(place.holder_fd, place.file, &now, AT_SYMLINK_NOFOLLOW) != 0 || !staged->made.matches(now))
    *consumed = true;
  return false;
}

// Exchanges the staged file with the destination in one rename, then gives the old file its
// backup name.
replace_outcome replace_by_exchange(staged_copy *staged, const destination &dst, const copy_options *options,
                                    bool *consumed) {
  staging &place = staged->place;
  // Once exchanged, the staged name holds the old destination: a signal puts it back rather
  // than removing it, and none may come between the exchange and that change of the guard.
  sigset_t interrupting, previous;
  interrupting_signals(&interrupting);
  sigprocmask(SIG_BLOCK, &interrupting, &previous);
  int exchanged = renameat2(place.holder_fd, place.file, dst.dirfd, dst.at(), RENAME_EXCHANGE);
  int exchange_errno = errno;
  if (exchanged == 0) guard_staging(&place, on_signal::exchange_back, dst.at());
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = exchange_errno;
  if (exchanged == 0)
    return back_up_exchanged(staged, dst, options, consumed) ? replace_outcome::done : replace_outcome::failed;
  if (exchange_unavailable(errno)) return replace_outcome::unavailable;
  error(0, errno, _("cannot backup %s"), quote_file(dst.name));
  return replace_outcome::failed;
}

// Where the file system can neither link nor exchange: renames the old destination to its
// backup name, then the staged file into its place, and puts the old one back when that fails.
bool replace_after_moving_aside(staged_copy *staged, const destination &dst, const copy_options *options) {
  // The name is empty for a moment: a signal then gives it the complete new file rather than
  // removing that.
  guard_staging(&staged->place, on_signal::put_in_place, dst.at());
  kitbox::unique_malloc<char> backup(backup_rename(dst.dirfd, dst.relname, options->backup_type));
  if (!backup && errno != ENOENT) {
    error(0, errno, _("cannot backup %s"), quote_file(dst.name));
    return false;
  }
  bool replaced = rename_staged_over(*staged, dst);
  if (!replaced && backup && put_back(dst, backup.get()) && options->verbose) {
    kitbox::unique_malloc<char> display(name_beside_destination(dst, backup.get()));
    printf(_("%s -> %s (unbackup)\n"), quote_file_n(0, display.get()), quote_file_n(1, dst.name));
  }
  return replaced;
}

// Replaces the destination with the staged file and keeps the old one as its backup, in the
// first way the file system allows. False after a reported failure; the staged file is then
// still under its name unless *consumed.
bool back_up_and_replace(staged_copy *staged, const destination &dst, const copy_options *options, bool *consumed) {
  replace_outcome outcome = replace_with_linked_backup(*staged, dst, options);
  if (outcome == replace_outcome::unavailable) outcome = replace_by_exchange(staged, dst, options, consumed);
  if (outcome == replace_outcome::unavailable) return replace_after_moving_aside(staged, dst, options);
  return outcome == replace_outcome::done;
}

// Whether the destination of the previous file held a file: then the next one probably does
// too, and is looked at before its new file is made.
bool destination_seen_last = false;

// Examines the existing destination, if any, and checks it against the source (check_destination);
// announces the copy when verbose. False after a reported refusal or failure.
bool examine_destination(const char *src_name, const destination &dst, const copy_options *options,
                         staged_copy *staged) {
  struct stat dst_status;
  kitbox::unique_malloc<char> backup_display;  // as messages show it
  bool ok = true;
  if (fstatat(dst.dirfd, dst.at(), &dst_status, AT_SYMLINK_NOFOLLOW) == 0) {
    staged->replaces = destination_seen_last = true;
    ok = check_destination(src_name, staged->source, dst, dst_status, options, &backup_display);
  } else if (errno != ENOENT) {
    error(0, errno, _("cannot stat %s"), quote_file(dst.name));
    ok = false;
  } else {
    destination_seen_last = false;
  }
  if (ok && options->verbose) announce_copy("%s -> %s", src_name, dst.name, backup_display.get());
  return ok;
}

// Puts the staged file that has no name under the destination's name when that is free: by a
// link, or, where the name is taken, under a staging name to be renamed over it, after the
// checks a destination looked at first would have had (a destination that appeared after that
// look is replaced as it is). Closes the file.
bool link_staged(staged_copy *staged, const destination &dst, const copy_options *options) {
  staging &place = staged->place;
  int linked = link_unnamed(&place, staged->fd.get(), dst.relname, dst.at());
  bool ok = linked >= 0;
  if (!ok) {
    // A name that ends in a slash can only be a directory's, which linking calls missing.
    const char *name = dst.at();
    int link_errno = errno == ENOENT && name[strlen(name) - 1] == '/' ? ENOTDIR : errno;
    report_creation_failure(dst.name, dst.name, S_IFREG, link_errno);
  }
  bool consumed = linked == 1;
  if (linked == 0 && staged->unchecked) {
    staged->unchecked = false;
    // What stage_copy would have found; refused, the new file goes.
    ok = examine_destination(staged->source_name, dst, options, staged);
    if (ok && staged->replaces && options->backup_type != no_backups) {
      ok = back_up_and_replace(staged, dst, options, &consumed);
      consumed = consumed || ok;
    } else if (ok) {
      ok = consumed = rename_staged_over(*staged, dst);
    }
  } else if (linked == 0) {
    ok = consumed = rename_staged_over(*staged, dst);
  } else if (linked == 1) {
    destination_seen_last = false;
  }
  if (staged->fd.close() != 0 && ok) {
    error(0, errno, _("failed to close %s"), quote_file(dst.name));
    ok = false;
  }
  if (ok && options->created_set != nullptr) record_created(options->created_set, dst.relname, staged->made);
  if (linked == 0 && !consumed)
    unstage(&place);
  else if (linked >= 0)
    end_staging(&place);
  return ok;
}

// The type of file that is staged for this source.
mode_t staged_type(const staged_copy &staged) {
  return staged.regular ? S_IFREG : staged.source.st_mode & S_IFMT;
}

// The refusals that come before anything is made: a directory source, a destination looked at
// first that is refused, a regular source that could not be opened (open_errno), a source of no
// type that can be made. False after reporting one.
bool may_stage(const char *src_name, const destination &dst, const copy_options *options, bool look_first,
               bool source_open, int open_errno, staged_copy *staged) {
  if (S_ISDIR(staged->source.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote_file(src_name));
    return false;
  }
  if (look_first && !examine_destination(src_name, dst, options, staged)) return false;
  if (staged->regular && !source_open) {
    error(0, open_errno, _("cannot open %s for reading"), quote_file(src_name));
    return false;
  }
  mode_t type = staged_type(*staged);
  if (!staged->regular && !S_ISFIFO(type) && !S_ISCHR(type) && !S_ISBLK(type) && !S_ISSOCK(type)) {
    report_creation_failure(dst.name, src_name, type, 0);
    return false;
  }
  return true;
}

// Makes the new file with permissions perms under a name of its own next to the destination, or
// inside a private directory. False after a reported failure, with nothing left behind.
bool stage_named(const char *src_name, const destination &dst, const copy_options *options,
                 bool private_directory, mode_t perms, staged_copy *staged, struct stat *known) {
  staging &place = staged->place;
  bool placed = private_directory ? stage_in_private_directory(&place, dst.dirfd, dst.relname)
                                  : (stage_next_to(&place, dst.dirfd, dst.relname), true);
  if (!placed || !create_staged(&place, dst, staged->source, perms, staged->regular, &staged->fd)) {
    report_creation_failure(dst.name, src_name, staged_type(*staged), errno);
    // A name that was taken is someone else's.
    if (placed) end_staging(&place);
    return false;
  }
  if (staged->regular && options->created_set == nullptr && options->backup_type == no_backups &&
      !describe_new_file(staged->fd.get(), dst.dirfd,
                         last_component(dst.relname) == dst.relname && !place.in_private_directory(), perms, known)) {
    error(0, errno, _("cannot fstat %s"), quote_file(dst.name));
    discard_copy(staged);
    return false;
  }
  return true;
}

// Makes the new file, empty: without a name where it can, else under one of its own (after the
// look at the destination that was put off). False after a reported failure.
bool make_staged(const char *src_name, const destination &dst, const copy_options *options, bool private_directory,
                 int ready_mode, bool look_first, staged_copy *staged, struct stat *known) {
  mode_t dst_mode = options->set_mode ? options->mode & 07777 : staged->source.st_mode & 07777;
  // A file without a name may have its final permission bits from the start: no one can
  // reach it before it is complete.
  mode_t unnamed_mode = ready_mode >= 0 ? static_cast<mode_t>(ready_mode) & 0777 : dst_mode & 0777;
  // A new name is best made by linking a file that had none: one change of the directory,
  // and nothing left behind by an interruption.
  bool unnamed = staged->regular && !private_directory && !staged->replaces &&
                 stage_unnamed(&staged->place, dst.dirfd, dst.relname, unnamed_mode, &staged->fd, known);
  staged->unchecked = unnamed && !look_first;
  staged->mode_ready = unnamed && ready_mode >= 0;
  if (unnamed) return true;
  if (!look_first && !examine_destination(src_name, dst, options, staged)) return false;
  return stage_named(src_name, dst, options, private_directory, dst_mode & 0777, staged, known);
}

// Fills the new regular file from the open source, or makes sure that the special file made is
// the one this process made, and gives it its times and mode. False after a reported failure,
// the staged file removed.
bool complete_staged(int src_fd, const char *src_name, const destination &dst, const copy_options *options,
                     staged_copy *staged, const struct stat *known) {
  staging &place = staged->place;
  guard_staging(&place);
  // Times and mode go through a descriptor of what was made, never through a name another
  // file may have taken.
  bool ok = staged->regular
                ? fill_staged(src_fd, src_name, dst.name, options, staged, known)
                : (staged->fd = open_made_special(place.holder_fd, place.file, dst.name, staged_type(*staged),
                                                  &staged->made)) &&
                      finish_special(staged->fd.get(), dst.name, staged->source, options->mode & 07777, options);
  if (!ok) discard_copy(staged);
  return ok;
}

}  // namespace

bool stage_copy(const char *src_name, const destination &dst, const copy_options *options, bool private_directory,
                int ready_mode, staged_copy *staged) {
  *staged = staged_copy{};
  staged->source_name = src_name;
  kitbox::unique_fd src_fd;
  int open_errno = 0;
  if (!open_source(src_name, options, &src_fd, &staged->source, &open_errno)) return false;
  staged->regular = S_ISREG(staged->source.st_mode) || options->copy_as_regular;
  // A new regular file without a name is made before the destination is looked at, which is
  // then done only when linking finds the name taken (see link_staged); messages in their
  // order, a name of its own, or a destination that was there last time ask for a look first.
  bool look_first = options->verbose || !staged->regular || private_directory || destination_seen_last;
  struct stat known = {};  // what the new file is known to be
  bool ok = may_stage(src_name, dst, options, look_first, static_cast<bool>(src_fd), open_errno, staged) &&
            make_staged(src_name, dst, options, private_directory, ready_mode, look_first, staged, &known) &&
            complete_staged(src_fd.get(), src_name, dst, options, staged, &known);
  if (src_fd && src_fd.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(src_name));
    if (ok) discard_copy(staged);
    ok = false;
  }
  return ok;
}

bool discard_copy(staged_copy *staged) {
  staged->fd.reset();
  return unstage(&staged->place);
}

bool commit_copy(staged_copy *staged, const destination &dst, const copy_options *options) {
  bool ok = true;
  if (staged->place.file == nullptr) return link_staged(staged, dst, options);
  if (staged->regular && staged->fd.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(dst.name));
    ok = false;
  }
  staged->fd.reset();
  bool consumed = false;
  if (ok) {
    ok = staged->replaces && options->backup_type != no_backups
             ? back_up_and_replace(staged, dst, options, &consumed)
             : rename_staged_over(*staged, dst);
    consumed = consumed || ok;
  }
  if (ok && options->created_set != nullptr) record_created(options->created_set, dst.relname, staged->made);
  if (consumed)
    end_staging(&staged->place);
  else
    unstage(&staged->place);
  return ok;
}

bool copy_one(const char *src_name, const destination &dst, const copy_options *options) {
  staged_copy staged;
  return stage_copy(src_name, dst, options, false, -1, &staged) &&
         commit_copy(&staged, dst, options);
}
