// The copy an in-place edit keeps of the old text: its name, its contents, its protection, and
// deciding whether a copy found beside a file undoes an edit of that file.
#include "conf_saved.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"
#include "xlator/log.h"
#include "conf_file.h"

namespace {

constexpr char acl_attribute[] = "system.posix_acl_access";
constexpr char record_tag[] = "before-edit 1";

// What tells this file apart from another one given its inode number later: the birth time and
// the generation, where the file system keeps them (0 where not).
struct file_identity {
  uintmax_t device = 0, inode = 0, generation = 0;
  intmax_t born_seconds = 0;
  uintmax_t born_nanoseconds = 0;
};

bool identity_of(int fd, file_identity *identity) {
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) < 0) return false;
  identity->device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity->inode = info.stx_ino;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity->born_seconds = info.stx_btime.tv_sec;
    identity->born_nanoseconds = info.stx_btime.tv_nsec;
  }
  unsigned int generation = 0;  // the ioctl stores an int whatever its declared type
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) identity->generation = generation;
  return true;
}

bool same_identity(const file_identity &a, const file_identity &b) {
  return a.device == b.device && a.inode == b.inode && a.generation == b.generation &&
         a.born_seconds == b.born_seconds && a.born_nanoseconds == b.born_nanoseconds;
}

// The file's access ACL as stored; none with *length 0 when it has none.
bool acl_of(int fd, kitbox::unique_malloc<char> *acl, size_t *length) {
  acl->reset();
  *length = 0;
  for (;;) {
    ssize_t size = fgetxattr(fd, acl_attribute, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP;
    kitbox::unique_malloc<char> value(static_cast<char *>(malloc(static_cast<size_t>(size) + 1)));
    if (!value) return false;
    ssize_t got = fgetxattr(fd, acl_attribute, value.get(), static_cast<size_t>(size));
    if (got >= 0) {
      *acl = std::move(value);
      *length = static_cast<size_t>(got);
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew in between
  }
}

// Whether a copy found beside the file is the editor's; wider when it is, by all that says who
// made it, but grants more than the file now does (the file's protection was narrowed since);
// unknown (errno set) when that could not be found out, which is not the same as a copy that is
// not the editor's: an edit that went on would replace it.
enum class trust { yes, no, wider, unknown };

// The copy grants nobody what the file denies: its permission bits are among the file's, for the
// file's group, and where the file has an ACL the copy has the same one or no access beyond its
// owner. A copy owned by the user reading rather than the file's owner is for that user alone.
trust protected_as_file(int copy_fd, const struct stat &copy, int fd, const struct stat &file) {
  mode_t others = copy.st_mode & 077;
  if ((copy.st_mode & 0777 & ~file.st_mode) != 0) return trust::wider;
  if ((copy.st_mode & 070) != 0 && copy.st_gid != file.st_gid) return trust::wider;
  if (copy.st_uid != file.st_uid && others != 0) return trust::wider;
  kitbox::unique_malloc<char> file_acl, copy_acl;
  size_t file_acl_length = 0, copy_acl_length = 0;
  if (!acl_of(fd, &file_acl, &file_acl_length) || !acl_of(copy_fd, &copy_acl, &copy_acl_length))
    return trust::unknown;
  if (copy_acl)
    return file_acl && copy_acl_length == file_acl_length &&
                   memcmp(copy_acl.get(), file_acl.get(), copy_acl_length) == 0
               ? trust::yes
               : trust::wider;
  return !file_acl || others == 0 ? trust::yes : trust::wider;
}

// A copy is the editor's only when nobody else can have put it there or given it a second name:
// a regular file with one link, on the file's device, owned by the file's owner or by the user
// reading, and protected as the file is.
trust trusted(int copy_fd, int fd, const struct stat &file) {
  struct stat copy {};
  if (fstat(copy_fd, &copy) < 0) return trust::unknown;
  if (!S_ISREG(copy.st_mode) || copy.st_nlink != 1 || copy.st_dev != file.st_dev ||
      (copy.st_uid != file.st_uid && copy.st_uid != geteuid()))
    return trust::no;
  return protected_as_file(copy_fd, copy, fd, file);
}

struct record {
  file_identity identity;
  const char *old_text;
  size_t old_length;
  const char *new_text;
  size_t new_length;
};

bool parse_record(const char *text, size_t length, record *parsed) {
  size_t tag_length = sizeof record_tag - 1;
  if (length < tag_length || memcmp(text, record_tag, tag_length) != 0) return false;
  const char *end = static_cast<const char *>(memchr(text, '\n', length));
  if (end == nullptr) return false;
  int used = 0;
  file_identity &id = parsed->identity;
  if (sscanf(text + tag_length, " %ju %ju %jd %ju %ju %zu %zu%n", &id.device, &id.inode, &id.born_seconds,
             &id.born_nanoseconds, &id.generation, &parsed->old_length, &parsed->new_length, &used) != 7 ||
      text + tag_length + used != end)
    return false;
  size_t body = length - static_cast<size_t>(end + 1 - text);
  if (parsed->old_length > body || parsed->new_length != body - parsed->old_length) return false;
  parsed->old_text = end + 1;
  parsed->new_text = parsed->old_text + parsed->old_length;
  return true;
}

// What the in-place rewrite can leave, cut short at any point or while it puts the old text back
// after a failure: a length between the two texts' lengths, every byte from the old text or the
// new text at its offset, or zero in the room reserved beyond the old text.
bool left_by_edit(const char *file, size_t length, const record &edit) {
  if (length < std::min(edit.old_length, edit.new_length) ||
      length > std::max(edit.old_length, edit.new_length))
    return false;
  for (size_t i = 0; i < length; ++i) {
    char c = file[i];
    if (!((i < edit.old_length && c == edit.old_text[i]) || (i < edit.new_length && c == edit.new_text[i]) ||
          (i >= edit.old_length && c == '\0')))
      return false;
  }
  return true;
}

// The path the copy is named after: the editor names it after the file's real path, and only a
// link as the last component leads to another directory than the one the path names.
char *copy_name_for(const char *path, const struct stat &file) {
  struct stat named {};
  bool plain = lstat(path, &named) == 0 && !S_ISLNK(named.st_mode);
  kitbox::unique_malloc<char> real(plain ? strdup(path) : realpath(path, nullptr));
  return real ? conf_saved_copy_name(real.get(), file) : nullptr;
}

}  // namespace

char *conf_saved_copy_name(const char *real_path, const struct stat &file) {
  kitbox::unique_malloc<char> directory_copy(strdup(real_path));
  char *name = nullptr;
  if (directory_copy && asprintf(&name, "%s/.before-edit-%ju", dirname(directory_copy.get()),
                                 static_cast<uintmax_t>(file.st_ino)) < 0)
    name = nullptr;
  return name;
}

char *conf_saved_record(int fd, std::string_view old_text, std::string_view new_text, size_t *length) {
  file_identity id;
  if (!identity_of(fd, &id)) return nullptr;
  char header[256];
  int header_length = snprintf(header, sizeof header, "%s %ju %ju %jd %ju %ju %zu %zu\n", record_tag, id.device,
                               id.inode, id.born_seconds, id.born_nanoseconds, id.generation, old_text.size(),
                               new_text.size());
  size_t size = static_cast<size_t>(header_length) + old_text.size() + new_text.size();
  char *text = static_cast<char *>(malloc(size));
  if (text == nullptr) return nullptr;
  memcpy(text, header, static_cast<size_t>(header_length));
  memcpy(text + header_length, old_text.data(), old_text.size());
  memcpy(text + header_length + old_text.size(), new_text.data(), new_text.size());
  *length = size;
  return text;
}

bool conf_saved_protect(int copy_fd, int fd, const struct stat &file) {
  if (fchown(copy_fd, file.st_uid, file.st_gid) < 0) return fchmod(copy_fd, 0600) == 0;
  if (fchmod(copy_fd, file.st_mode & 0666) < 0) return false;
  kitbox::unique_malloc<char> acl;
  size_t acl_length = 0;
  bool kept = acl_of(fd, &acl, &acl_length) &&
              (!acl || fsetxattr(copy_fd, acl_attribute, acl.get(), acl_length, 0) == 0);
  return kept || fchmod(copy_fd, 0600) == 0;
}

namespace {

// A copy of the text from before the edit the record is of, NUL-terminated, for the reader.
bool take_old_text(const record &edit, conf_recovery *recovery) {
  recovery->old_text.reset(static_cast<char *>(malloc(edit.old_length + 1)));
  if (!recovery->old_text) return false;
  memcpy(recovery->old_text.get(), edit.old_text, edit.old_length);
  recovery->old_text[edit.old_length] = '\0';
  recovery->old_length = edit.old_length;
  return true;
}

// What the file under name makes of the file open on fd: none when it is not there or is not a
// copy of the editor's (named in a warning); else as conf_recover. *recovery->copy_name is left
// to the caller.
conf_saved_state examine(const char *name, const char *path, int fd, const struct stat &file, const char *who,
                         conf_recovery *recovery) {
  struct stat seen {};
  if (lstat(name, &seen) < 0) return errno == ENOENT ? conf_saved_state::none : conf_saved_state::failed;
  // Never opened unless regular: opening a device or a FIFO can act on it or wait.
  kitbox::unique_fd copy_fd;
  if (S_ISREG(seen.st_mode)) copy_fd.reset(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copy_fd && S_ISREG(seen.st_mode) && errno != ELOOP) {
    if (errno == ENOENT) return conf_saved_state::none;
    log_warning("%s: cannot open \"%s\": %s", who, name, strerror(errno));
    return conf_saved_state::failed;
  }
  conf_saved_state state = conf_saved_state::failed;
  conf_whole_file copy_text, file_text;
  record edit{};
  file_identity id;
  trust copy_trust = !copy_fd ? trust::no : trusted(copy_fd.get(), fd, file);
  if (copy_trust == trust::unknown) {
    log_warning("%s: cannot check \"%s\": %s", who, name, strerror(errno));
  } else if (copy_trust != trust::yes) {
    log_warning("%s: \"%s\" is not a copy this file's owner made, ignored", who, name);
    state = copy_trust == trust::wider ? conf_saved_state::exposed : conf_saved_state::none;
  } else if (conf_read_whole(copy_fd.get(), SIZE_MAX, &copy_text) != conf_read_status::read ||
             conf_read_whole(fd, SIZE_MAX, &file_text) != conf_read_status::read || !identity_of(fd, &id)) {
    log_warning("%s: cannot read \"%s\" or \"%s\": %s", who, name, path, strerror(errno));
  } else if (!parse_record(copy_text.text.get(), copy_text.length, &edit)) {
    log_warning("%s: \"%s\" is not a copy this file's owner made, ignored", who, name);
    state = conf_saved_state::none;
  } else if (!same_identity(id, edit.identity) ||
             !left_by_edit(file_text.text.get(), file_text.length, edit)) {
    state = conf_saved_state::stale;
  } else if (!take_old_text(edit, recovery)) {
    log_warning("%s: cannot read \"%s\": %s", who, name, strerror(ENOMEM));
  } else {
    state = conf_saved_state::recovered;
  }
  return state;
}

// A copy that could not be looked for may be there all the same: the file is not taken as whole.
conf_saved_state cannot_look(const char *path, const char *who, int error) {
  log_warning("%s: cannot look for the copy of an interrupted edit of \"%s\": %s", who, path, strerror(error));
  return conf_saved_state::failed;
}

// Someone else's file holds the copy's plain name: the editor's copy, if any, has a name of its own
// beginning with it (see name_copy in conf_write.cpp). *name becomes the name looked at last.
conf_saved_state examine_other_names(kitbox::unique_malloc<char> *name, const char *path, int fd,
                                     const struct stat &file, const char *who, conf_recovery *recovery) {
  kitbox::unique_malloc<char> directory_copy(strdup(name->get()));
  DIR *directory = directory_copy ? opendir(dirname(directory_copy.get())) : nullptr;
  if (directory == nullptr) return cannot_look(path, who, errno);
  const char *prefix = strrchr(name->get(), '/') + 1;
  size_t prefix_length = strlen(prefix);
  kitbox::unique_malloc<char> candidate;
  conf_saved_state state = conf_saved_state::none;
  while (state == conf_saved_state::none) {
    dirent *entry = readdir(directory);
    if (entry == nullptr) break;
    if (strncmp(entry->d_name, prefix, prefix_length) != 0 || entry->d_name[prefix_length] != '.') continue;
    char *named = nullptr;
    if (asprintf(&named, "%.*s%s", static_cast<int>(prefix - name->get()), name->get(), entry->d_name) < 0) {
      candidate.reset();
      break;
    }
    candidate.reset(named);
    state = examine(candidate.get(), path, fd, file, who, recovery);
  }
  closedir(directory);
  if (candidate) *name = std::move(candidate);
  return state;
}

}  // namespace

conf_saved_state conf_recover(const char *path, int fd, const char *who, conf_recovery *recovery) {
  *recovery = conf_recovery{};
  struct stat file {}, seen{};
  kitbox::unique_malloc<char> name;
  if (fstat(fd, &file) == 0) name.reset(copy_name_for(path, file));
  if (!name || lstat(name.get(), &seen) < 0)
    return errno == ENOENT ? conf_saved_state::none : cannot_look(path, who, errno);
  conf_saved_state state = examine(name.get(), path, fd, file, who, recovery);
  if (state == conf_saved_state::none) state = examine_other_names(&name, path, fd, file, who, recovery);
  if (state == conf_saved_state::recovered || state == conf_saved_state::stale || state == conf_saved_state::exposed)
    recovery->copy_name = std::move(name);
  return state;
}
