// Copying one source file to one destination name: refusals, backup or removal of the old
// destination, creation by file type, the record of created files and the undo of a backup.
#include "copy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "acl_mode.h"
#include "copy_regular.h"
#include "error.h"
#include "file_name.h"
#include "hash.h"
#include "i18n.h"
#include "path_descriptor.h"
#include "quote.h"
#include "rename_at_flags.h"
#include "xalloc.h"

// The system library's reporter of failed assertions, also present when assertions are compiled
// out.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                           const char *function) noexcept;

namespace {

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// A destination created in this run, by its name relative to the destination directory.
struct created_entry {
  char *name;
  ino_t ino;
  dev_t dev;
};

std::size_t created_entry_hash(const void *entry, std::size_t bucket_count) {
  const auto *created = static_cast<const created_entry *>(entry);
  return (hash_file_name(created->name, bucket_count) ^ created->ino) % bucket_count;
}

bool created_entry_equal(const void *entry1, const void *entry2) {
  const auto *a = static_cast<const created_entry *>(entry1);
  const auto *b = static_cast<const created_entry *>(entry2);
  return a->ino == b->ino && a->dev == b->dev && same_name_at(AT_FDCWD, a->name, AT_FDCWD, b->name);
}

void created_entry_free(void *entry) {
  free(static_cast<created_entry *>(entry)->name);
  free(entry);
}

bool was_created(const hash_table *set, const char *relname, const struct stat &status) {
  created_entry probe = {const_cast<char *>(relname), status.st_ino, status.st_dev};
  return hash_table_lookup(set, &probe) != nullptr;
}

void record_created(hash_table *set, const char *relname, const file_identity &made) {
  auto *entry = static_cast<created_entry *>(xmalloc(sizeof(created_entry)));
  *entry = {xstrdup(relname), made.ino, made.dev};
  void *stored = hash_table_insert(set, entry);
  if (stored == nullptr) report_out_of_memory();
  if (stored != entry) created_entry_free(entry);
}

// The directory part of name: what precedes its last component, without trailing slashes ("/"
// for a name directly under the root, "." for none), in a malloc'd text.
char *directory_part(const char *name) {
  std::size_t length = last_component(name) - name;
  while (length > 1 && name[length - 1] == '/') length--;
  if (length == 0) return xstrdup(".");
  char *directory = static_cast<char *>(xmalloc(length + 1));
  memcpy(directory, name, length);
  directory[length] = '\0';
  return directory;
}

// Whether copying may go ahead although source and destination may be one file; the source
// status follows links, the destination status does not.
bool same_file_ok(const char *src_name, const struct stat &src_status, int dst_dirfd, const char *dst_relname,
                  const struct stat &dst_status, const copy_options *options) {
  if (!same_inode(src_status, dst_status)) return true;
  struct stat src_link, dst_link;
  if (fstatat(dst_dirfd, dst_relname, &dst_link, AT_SYMLINK_NOFOLLOW) != 0 || lstat(src_name, &src_link) != 0)
    return true;
  bool same_link = same_inode(src_link, dst_link);
  bool src_is_link = S_ISLNK(src_link.st_mode);
  bool dst_is_link = S_ISLNK(dst_link.st_mode);
  if (src_is_link && dst_is_link) return true;
  if (options->backup_type != no_backups) {
    if (!same_link) return !(src_is_link && !dst_is_link);
    return !same_name_at(AT_FDCWD, src_name, dst_dirfd, dst_relname);
  }
  if (dst_is_link) return true;
  if (same_link && dst_link.st_nlink > 1 && !same_name_at(AT_FDCWD, src_name, dst_dirfd, dst_relname))
    return true;
  return !src_is_link && !dst_is_link && !same_link;
}

// Moves the old destination out of the way under a random name in its directory, taken only
// where no file has that name; the new name relative to dirfd (malloc'd), or null with errno.
// An interrupted run leaves the old file under that one name.
char *move_aside(int dirfd, const char *relname) {
  static constexpr char prefix[] = ".install-";
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t random_length = 10;
  static std::uint64_t state;
  if (state == 0 && getrandom(&state, sizeof state, GRND_NONBLOCK) != sizeof state)
    state = static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(time(nullptr));
  state |= 1;

  std::size_t directory_length = last_component(relname) - relname;
  char *name = static_cast<char *>(xmalloc(directory_length + sizeof prefix + random_length));
  memcpy(name, relname, directory_length);
  memcpy(name + directory_length, prefix, sizeof prefix - 1);
  char *random_part = name + directory_length + sizeof prefix - 1;
  for (int attempt = 0; attempt < 100; attempt++) {
    for (std::size_t i = 0; i < random_length; i++) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      random_part[i] = letters[state % (sizeof letters - 1)];
    }
    random_part[random_length] = '\0';
    if (rename_at_flags(dirfd, relname, dirfd, name, rename_no_replace) == 0) return name;
    if (errno != EEXIST) break;
  }
  int rename_errno = errno;
  free(name);
  errno = rename_errno;
  return nullptr;
}

// Renames the old destination back from aside to drel, replacing whatever the failed copy left
// there. False after reporting "cannot un-backup %s".
bool put_back(int dirfd, const char *aside, const char *drel, const char *dst_name) {
  if (renameat(dirfd, aside, dirfd, drel) == 0) return true;
  error(0, errno, _("cannot un-backup %s"), quote_file(dst_name));
  return false;
}

// Whether the source is reached through the destination, a symbolic link (itself, or a link
// in the source's chain or directories): removing the destination would then lose the source.
// Tried by moving the destination aside for a moment.
bool source_needs_destination(const char *src_name, const struct stat &src_status, int dirfd,
                              const char *relname, const char *drel, const char *dst_name) {
  char *aside = move_aside(dirfd, relname);
  if (aside == nullptr) return false;  // replacing it fails the same way and says why
  struct stat now;
  bool needed = stat(src_name, &now) != 0 || !same_inode(now, src_status);
  put_back(dirfd, aside, drel, dst_name);
  free(aside);
  return needed;
}

// Whether the backup of the destination would take the name of the source itself.
bool backup_would_destroy_source(const char *src_name, const struct stat &src_status, const char *dst_name,
                                 int dst_dirfd, const char *dst_relname) {
  const char *src_base = last_component(src_name);
  const char *dst_base = last_component(dst_name);
  std::size_t dst_base_length = base_length(dst_base);
  std::size_t suffix_length = strlen(simple_backup_suffix);
  if (!(base_length(src_base) == dst_base_length + suffix_length &&
        memcmp(src_base, dst_base, dst_base_length) == 0 &&
        memcmp(src_base + dst_base_length, simple_backup_suffix, suffix_length) == 0))
    return false;
  std::size_t relname_length = strlen(dst_relname);
  char *backup = static_cast<char *>(xmalloc(relname_length + suffix_length + 1));
  memcpy(backup, dst_relname, relname_length);
  memcpy(backup + relname_length, simple_backup_suffix, suffix_length + 1);
  struct stat backup_status;
  bool destroys = fstatat(dst_dirfd, backup, &backup_status, 0) == 0 && same_inode(backup_status, src_status);
  free(backup);
  return destroys;
}

// dst_name's directory part followed by the backup's name relative to the destination
// directory: the backup as messages show it.
char *backup_display_name(const char *dst_name, const char *dst_relname, const char *backup) {
  std::size_t dst_length = strlen(dst_name);
  std::size_t relname_length = strlen(dst_relname);
  std::size_t prefix =
      relname_length <= dst_length && strcmp(dst_name + dst_length - relname_length, dst_relname) == 0
          ? dst_length - relname_length
          : 0;
  std::size_t backup_size = strlen(backup) + 1;
  char *name = static_cast<char *>(xmalloc(prefix + backup_size));
  memcpy(name, dst_name, prefix);
  memcpy(name + prefix, backup, backup_size);
  return name;
}

// Creates a destination that is not a regular file as the source's own type.
bool create_special(const char *src_name, const char *dst_name, int dst_dirfd, const char *dst_relname,
                    const struct stat &src_status) {
  mode_t mode = src_status.st_mode;
  if (S_ISFIFO(mode)) {
    if (mknodat(dst_dirfd, dst_relname, mode, 0) != 0 &&
        mkfifoat(dst_dirfd, dst_relname, mode & ~S_IFMT) != 0) {
      error(0, errno, _("cannot create fifo %s"), quote_file(dst_name));
      return false;
    }
    return true;
  }
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) {
    if (mknodat(dst_dirfd, dst_relname, mode, src_status.st_rdev) != 0) {
      error(0, errno, _("cannot create special file %s"), quote_file(dst_name));
      return false;
    }
    return true;
  }
  error(0, 0, _("%s has unknown file type"), quote_file(src_name));
  return false;
}

// Opens the special file of this type just made at drel, without following a symbolic link,
// and makes sure that no other file took its name meanwhile. Its O_PATH descriptor, or -1 after
// "%s was replaced while being installed".
int open_made_special(int dirfd, const char *drel, const char *dst_name, mode_t type, file_identity *made) {
  int fd = openat(dirfd, drel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd >= 0 && fstat(fd, &status) == 0 && file_identity::made_here(status, type)) {
    *made = file_identity::of(status);
    return fd;
  }
  if (fd >= 0) close(fd);
  error(0, 0, _("%s was replaced while being installed"), quote_file(dst_name));
  return -1;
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

bool settle_aside(int dst_dirfd, const char *dst_name, const char *dst_relname, const char *aside,
                  bool installed) {
  if (!installed) return put_back(dst_dirfd, aside, *dst_relname != '\0' ? dst_relname : ".", dst_name);
  if (unlinkat(dst_dirfd, aside, 0) == 0) return true;
  char *display = backup_display_name(dst_name, dst_relname, aside);
  error(0, errno, _("cannot remove %s"), quote_file(display));
  free(display);
  return false;
}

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

hash_table *dest_created_set_create() {
  hash_table *set = hash_table_create(61, created_entry_hash, created_entry_equal, created_entry_free);
  if (set == nullptr) report_out_of_memory();
  return set;
}

bool same_name_at(int dirfd1, const char *name1, int dirfd2, const char *name2) {
  const char *base1 = last_component(name1);
  const char *base2 = last_component(name2);
  std::size_t length = base_length(base1);
  if (length != base_length(base2) || memcmp(base1, base2, length) != 0) return false;
  char *dir1 = directory_part(name1);
  char *dir2 = directory_part(name2);
  struct stat status1, status2;
  // The directories are followed: a name that reaches the same directory through a symbolic
  // link is the same directory entry.
  if (fstatat(dirfd1, dir1, &status1, 0) != 0) error(EXIT_FAILURE, errno, "%s", quote_file(dir1));
  if (fstatat(dirfd2, dir2, &status2, 0) != 0) error(EXIT_FAILURE, errno, "%s", quote_file(dir2));
  free(dir1);
  free(dir2);
  return same_inode(status1, status2);
}

void announce_copy(const char *format, const char *src_name, const char *dst_name, const char *backup_name) {
  printf(format, quote_file_n(0, src_name), quote_file_n(1, dst_name));
  if (backup_name != nullptr) printf(_(" (backup: %s)"), quote_file(backup_name));
  putchar('\n');
}

bool copy_one(const char *src_name, const char *dst_name, int dst_dirfd, const char *dst_relname,
              const copy_options *options, file_identity *written, char **kept_aside) {
  if (kept_aside != nullptr) *kept_aside = nullptr;
  const char *drel = *dst_relname != '\0' ? dst_relname : ".";
  struct stat src_status;
  int follow = options->dereference == DEREF_NEVER ? AT_SYMLINK_NOFOLLOW : 0;
  if (fstatat(AT_FDCWD, src_name, &src_status, follow) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(src_name));
    return false;
  }
  if (S_ISDIR(src_status.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote_file(src_name));
    return false;
  }

  bool new_dst = false;
  // Where the old destination waits until the new file is complete, relative to dst_dirfd: the
  // backup the user asked for, or a name of the engine's own that is removed afterwards.
  char *aside = nullptr;
  bool aside_is_backup = false;
  char *backup_display = nullptr;  // as messages show it
  struct stat dst_status;
  if (fstatat(dst_dirfd, drel, &dst_status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      error(0, errno, _("cannot stat %s"), quote_file(dst_name));
      return false;
    }
    new_dst = true;
  } else {
    if (!same_file_ok(src_name, src_status, dst_dirfd, drel, dst_status, options) ||
        (S_ISLNK(dst_status.st_mode) &&
         source_needs_destination(src_name, src_status, dst_dirfd, dst_relname, drel, dst_name))) {
      error(0, 0, _("%s and %s are the same file"), quote_file_n(0, src_name), quote_file_n(1, dst_name));
      return false;
    }
    bool dst_is_dir = S_ISDIR(dst_status.st_mode);
    if (dst_is_dir && options->backup_type == no_backups) {
      error(0, 0, _("cannot overwrite directory %s with non-directory %s"), quote_file_n(0, dst_name),
            quote_file_n(1, src_name));
      return false;
    }
    if (options->created_set != nullptr && options->backup_type != numbered_backups &&
        was_created(options->created_set, dst_relname, dst_status)) {
      error(0, 0, _("will not overwrite just-created %s with %s"), quote_file_n(0, dst_name),
            quote_file_n(1, src_name));
      return false;
    }
    // A directory kept under backups is neither backed up nor removed: opening it for writing
    // fails later and says why.
    if (!dst_is_dir && options->backup_type != no_backups) {
      if (options->backup_type != numbered_backups &&
          backup_would_destroy_source(src_name, src_status, dst_name, dst_dirfd, dst_relname)) {
        error(0, 0, _("backing up %s might destroy source;  %s not copied"), quote_file_n(0, dst_name),
              quote_file_n(1, src_name));
        return false;
      }
      aside = backup_rename(dst_dirfd, dst_relname, options->backup_type);
      if (aside != nullptr) {
        aside_is_backup = true;
        backup_display = backup_display_name(dst_name, dst_relname, aside);
      } else if (errno != ENOENT) {
        error(0, errno, _("cannot backup %s"), quote_file(dst_name));
        return false;
      }
      new_dst = true;
    } else if (!dst_is_dir && options->unlink_dest_before_opening) {
      // Moved aside rather than removed, so that a copy that cannot be made loses nothing.
      aside = move_aside(dst_dirfd, dst_relname);
      if (aside == nullptr && errno != ENOENT) {
        error(0, errno, _("cannot remove %s"), quote_file(dst_name));
        return false;
      }
      new_dst = true;
      if (options->verbose) printf(_("removed %s\n"), quote_file(dst_name));
    }
  }

  if (options->verbose) announce_copy("%s -> %s", src_name, dst_name, backup_display);

  mode_t dst_mode = options->set_mode ? options->mode & 07777 : src_status.st_mode & 07777;
  // The installer gives the final owner and mode afterwards, so nothing needs withholding.
  constexpr mode_t omitted_perms = 0;
  file_identity made;
  bool created;
  int special_fd = -1;
  if (S_ISREG(src_status.st_mode) || options->copy_as_regular) {
    created = copy_regular(src_name, dst_name, dst_dirfd, dst_relname, options, dst_mode & 0777,
                           omitted_perms, &new_dst, &src_status, &made);
  } else {
    // Times and mode go through a descriptor of what was made, never through a link that took
    // its name.
    created =
        create_special(src_name, dst_name, dst_dirfd, dst_relname, src_status) &&
        (special_fd = open_made_special(dst_dirfd, drel, dst_name, src_status.st_mode & S_IFMT, &made)) >= 0;
  }
  bool ok = created;
  if (created) {
    if (options->created_set != nullptr && made.known)
      record_created(options->created_set, dst_relname, made);
    if (special_fd >= 0) {
      ok = finish_special(special_fd, dst_name, src_status, dst_mode, options);
      close(special_fd);
    }
  }
  if (aside_is_backup) {
    // The backup goes back where the failed copy was to go, over what it left.
    if (!created && put_back(dst_dirfd, aside, drel, dst_name) && options->verbose)
      printf(_("%s -> %s (unbackup)\n"), quote_file_n(0, backup_display), quote_file_n(1, dst_name));
  } else if (aside != nullptr) {
    if (ok && kept_aside != nullptr) {
      *kept_aside = aside;
      aside = nullptr;
    } else if (!settle_aside(dst_dirfd, dst_name, dst_relname, aside, ok)) {
      ok = false;
    }
  } else if (!created && made.known) {
    // A partly written file must not pass for an installed one.
    unlinkat(dst_dirfd, drel, 0);
  }
  free(aside);
  free(backup_display);
  if (written != nullptr) *written = made;
  return ok;
}
