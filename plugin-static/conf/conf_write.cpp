// Editing one tag of a configuration file on disk: the edit runs under an exclusive lock, and the
// result replaces the file atomically (temporary file, flush, rename) so that a failed write never
// loses the configuration; where that cannot be done the file is rewritten in place, with room for
// the new text reserved first, a copy kept for recovery, and the old text written back if the
// rewrite still fails. A missing file is written whole before it gets its name.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"
#include "xlator/conf.h"
#include "xlator/log.h"
#include "conf_file.h"
#include "conf_internal.h"
#include "conf_saved.h"

namespace {

enum class outcome { done, failed, not_possible };

// The whole file, for the edit; false after an error message.
bool read_all(int fd, conf_whole_file *file) {
  switch (conf_read_whole(fd, SIZE_MAX, file)) {
    case conf_read_status::read:
      return true;
    case conf_read_status::no_memory:
      log_message(log_kind_error, "malloc error for read buffer");
      return false;
    default:
      log_message(log_kind_error, "conf_write: cannot read config file: %s", strerror(errno));
      return false;
  }
}

// Names and values that cannot be written are refused before any file is opened or created.
bool edit_possible(const char *section, const char *subsection, const char *tag, const char *value) {
  char *out = nullptr;
  size_t length = 0;
  int result = conf_edit("", 0, section, subsection, tag, value, &out, &length);
  kitbox::unique_malloc<char> edited(out);
  return result == 0;
}

// A replacement file would lose hard links and extended attributes (ACLs, labels) of the original.
bool replaceable(int fd, const struct stat &original) {
  return original.st_nlink <= 1 && flistxattr(fd, nullptr, 0) <= 0;
}

// Removes a name made on the way when what it was for failed, keeping that failure's errno.
void unlink_keeping_errno(const char *name) {
  int error = errno;
  unlink(name);
  errno = error;
}

bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

void report_write_error(int error) {
  log_message(log_kind_error, "Error writing to config file: %s", strerror(error));
}

// The directory and the name of the file being edited, for the files made beside it.
struct beside {
  kitbox::unique_malloc<char> directory_copy;
  kitbox::unique_malloc<char> base_copy;
  const char *directory = nullptr;
  const char *base = nullptr;
};

bool split_path(const char *path, beside *place) {
  place->directory_copy.reset(strdup(path));
  place->base_copy.reset(strdup(path));
  place->directory = place->directory_copy ? dirname(place->directory_copy.get()) : nullptr;
  place->base = place->base_copy ? basename(place->base_copy.get()) : nullptr;
  return place->directory != nullptr && place->base != nullptr;
}

// A file written beside the edited one and named at the end: unnamed (O_TMPFILE) where the file
// system allows it, so that a process killed before then leaves no name behind; else a hidden
// temporary name. One that is never named goes with its owner.
struct new_file {
  kitbox::unique_fd fd;
  kitbox::unique_malloc<char> temporary;

  new_file() = default;
  new_file(const new_file &) = delete;
  new_file &operator=(const new_file &) = delete;
  ~new_file() {
    if (temporary) unlink_keeping_errno(temporary.get());
  }
};

// A hidden name beside the file: "." and as much of the file's name as fits before the ending.
char *hidden_name(const beside &place, const char *ending) {
  char *name = nullptr;
  int room = static_cast<int>(NAME_MAX - 1 - strlen(ending));
  return asprintf(&name, "%s/.%.*s%s", place.directory, room, place.base, ending) < 0 ? nullptr : name;
}

bool open_new_file(const beside &place, new_file *file, mode_t mode = 0600) {
  file->fd.reset(open(place.directory, O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (file->fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return static_cast<bool>(file->fd);
  file->temporary.reset(hidden_name(place, ".XXXXXX"));
  if (!file->temporary) {
    errno = ENOMEM;
    return false;
  }
  file->fd.reset(mkostemp(file->temporary.get(), O_CLOEXEC));
  if (file->fd) {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file->fd.get(), mode & ~mask) == 0) return true;
    file->fd.reset();
    unlink(file->temporary.get());
  }
  file->temporary.reset();
  return false;
}

// Links the unnamed new file under name; false with errno set (EEXIST: the name is taken).
int link_unnamed(const new_file &file, const char *name) {
  char proc_name[64];
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", file.fd.get());
  return linkat(AT_FDCWD, proc_name, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Links the unnamed new file under a hidden name of its own: a fixed one, which only the holder of
// the edited file's lock uses, so that one found there is what a killed editor left between link
// and rename and goes; where another user holds that name (or it is a directory), an unpredictable
// one, tried until free. *linked holds the name.
int link_hidden(const beside &place, const new_file &file, kitbox::unique_malloc<char> *linked) {
  linked->reset(hidden_name(place, ".new"));
  if (!*linked) {
    errno = ENOMEM;
    return -1;
  }
  int made = link_unnamed(file, linked->get());
  if (made < 0 && errno == EEXIST && unlink(linked->get()) == 0) made = link_unnamed(file, linked->get());
  for (int attempt = 0; made < 0 && (errno == EEXIST || errno == EPERM || errno == EISDIR) && attempt < 100;
       ++attempt) {
    unsigned long long random = 0;
    if (getentropy(&random, sizeof random) < 0) break;
    char ending[32];
    snprintf(ending, sizeof ending, ".%016llx.new", random);
    linked->reset(hidden_name(place, ending));
    if (!*linked) {
      errno = ENOMEM;
      break;
    }
    made = link_unnamed(file, linked->get());
  }
  return made;
}

// Gives the new file the name target, replacing what is there. A link cannot replace a name, so an
// unnamed file is first linked under a hidden name and renamed from there.
bool name_new_file(const beside &place, new_file *file, const char *target) {
  if (file->temporary) {
    if (rename(file->temporary.get(), target) < 0) return false;
    file->temporary.reset();
    return true;
  }
  kitbox::unique_malloc<char> linked;
  int made = link_hidden(place, *file, &linked);
  bool named = made == 0 && rename(linked.get(), target) == 0;
  if (made == 0 && !named) unlink_keeping_errno(linked.get());
  return named;
}

// A temporary file that cannot be made or named for lack of room means the in-place rewrite would
// run out of room too: that is a failure, not a reason to fall back.
outcome replace_atomically(const char *path, int fd, const struct stat &original, const char *text,
                           size_t length) {
  if (!replaceable(fd, original)) return outcome::not_possible;
  beside place;
  new_file file;
  outcome result = outcome::not_possible;
  if (!split_path(path, &place)) {
    // no memory: the in-place rewrite needs none of this
  } else if (!open_new_file(place, &file)) {
    if (out_of_room(errno)) {
      report_write_error(errno);
      result = outcome::failed;
    }
  } else {
    struct stat made {};
    bool owner_kept =
        fstat(file.fd.get(), &made) == 0 &&
        ((made.st_uid == original.st_uid && made.st_gid == original.st_gid) ||
         fchown(file.fd.get(), original.st_uid, original.st_gid) == 0);
    if (owner_kept && fchmod(file.fd.get(), original.st_mode & 07777) == 0) {
      if (!conf_write_range(file.fd.get(), text, 0, length) || fsync(file.fd.get()) < 0) {
        report_write_error(errno);
        result = outcome::failed;
      } else if (name_new_file(place, &file, path)) {
        // Until the new name is flushed a crash can bring the old text back: not done before then.
        if (conf_sync_directory(place.directory)) {
          result = outcome::done;
        } else {
          report_write_error(errno);
          result = outcome::failed;
        }
      } else if (out_of_room(errno)) {
        report_write_error(errno);
        result = outcome::failed;
      }
    }
  }
  return result;
}

// Makes the file new_length bytes long without touching its first old_length bytes, so that the
// rewrite cannot run out of room half-way. Where fallocate is not supported the bytes are written.
bool reserve(int fd, const char *text, size_t old_length, size_t new_length) {
  if (new_length <= old_length) return true;
  if (fallocate(fd, 0, static_cast<off_t>(old_length), static_cast<off_t>(new_length - old_length)) == 0)
    return true;
  return errno == EOPNOTSUPP && conf_write_range(fd, text, old_length, new_length);
}

enum class saved { yes, not_possible, failed };

// Moves from to a name of its own that begins with prefix and that nobody could have taken in
// advance; never replaces a name. *name holds the name.
bool rename_uniquely(const char *from, const char *prefix, kitbox::unique_malloc<char> *name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long random = 0;
    if (getentropy(&random, sizeof random) < 0) return false;
    char *candidate = nullptr;
    if (asprintf(&candidate, "%s.%016llx", prefix, random) < 0) {
      errno = ENOMEM;
      return false;
    }
    name->reset(candidate);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, candidate, RENAME_NOREPLACE) == 0) return true;
    name->reset();
    if (errno != EEXIST) return false;
  }
  return false;
}

// Names the copy *copy_name, replacing what is there; where something of another user's holds the
// name (in a sticky directory) or a directory does, a name that begins with it, which readers look
// for only then (see conf_recover). *copy_name becomes the name used.
bool name_copy(const beside &place, new_file *file, kitbox::unique_malloc<char> *copy_name) {
  kitbox::unique_malloc<char> linked;
  const char *from = file->temporary.get();
  if (from == nullptr) {
    if (link_hidden(place, *file, &linked) < 0) return false;
    from = linked.get();
  }
  bool named = rename(from, copy_name->get()) == 0;
  kitbox::unique_malloc<char> other;
  if (!named && (errno == EPERM || errno == EACCES || errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
      rename_uniquely(from, copy_name->get(), &other)) {
    *copy_name = std::move(other);
    named = true;
  }
  if (!named && linked) unlink_keeping_errno(linked.get());
  if (named) file->temporary.reset();
  return named;
}

// Keeps the copy (see conf_saved.h) beside the file until the rewrite is complete; where this
// process may not write the directory, the rewrite goes without. The copy is complete, protected
// as the file is and flushed before it has its name, so a copy found by that name is always whole.
saved save_copy(const char *path, int fd, const struct stat &original, std::string_view old_text,
                std::string_view text, kitbox::unique_malloc<char> *copy_name) {
  beside place;
  new_file file;
  saved result = saved::failed;
  size_t record_length = 0;
  kitbox::unique_malloc<char> record(conf_saved_record(fd, old_text, text, &record_length));
  copy_name->reset(conf_saved_copy_name(path, original));
  if (!record || !*copy_name || !split_path(path, &place)) {
    if (record) errno = ENOMEM;
  } else if (!open_new_file(place, &file)) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) result = saved::not_possible;
  } else if (conf_saved_protect(file.fd.get(), fd, original) &&
             conf_write_range(file.fd.get(), record.get(), 0, record_length) && fsync(file.fd.get()) == 0 &&
             name_copy(place, &file, copy_name)) {
    result = conf_sync_directory(place.directory) ? saved::yes : saved::failed;
    if (result != saved::yes) unlink_keeping_errno(copy_name->get());
  }
  if (result != saved::yes) copy_name->reset();
  return result;
}

// Until the copy is gone, and its removal flushed, the next load would take the old text from it:
// the edit has not succeeded before then.
bool drop_copy(const char *copy_name) {
  kitbox::unique_malloc<char> directory_copy(strdup(copy_name));
  if (unlink(copy_name) < 0) {
    log_message(log_kind_error, "conf_write: the edit is not complete: \"%s\" could not be removed: %s", copy_name,
                strerror(errno));
    return false;
  }
  if (!directory_copy || !conf_sync_directory(dirname(directory_copy.get()))) {
    log_message(log_kind_error, "conf_write: the edit is not complete: the removal of \"%s\" could not be flushed: %s",
                copy_name, strerror(!directory_copy ? ENOMEM : errno));
    return false;
  }
  return true;
}

// Puts text back as the whole of the file and flushes it. The length is set whatever the write
// gave, so that the room reserved for a longer text never stays as zero bytes after the old text.
bool write_whole(int fd, std::string_view text) {
  bool written = conf_write_range(fd, text.data(), 0, text.size());
  int error = errno;
  bool cut = ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  if (!written) errno = error;
  return written && cut && fsync(fd) == 0;
}

// Overwrites the file with the new text; when that fails after all, the old text goes back.
int rewrite_in_place(const char *path, int fd, const struct stat &original, std::string_view old_text,
                     std::string_view text) {
  kitbox::unique_malloc<char> copy_name;
  if (save_copy(path, fd, original, old_text, text, &copy_name) == saved::failed) {
    report_write_error(errno);
    return 1;
  }
  int result = 1;
  if (!reserve(fd, text.data(), old_text.size(), text.size())) {
    int error = errno;
    if (ftruncate(fd, static_cast<off_t>(old_text.size())) < 0)
      log_message(log_kind_error, "Error truncating config file");
    report_write_error(error);
  } else if (!conf_write_range(fd, text.data(), 0, text.size())) {
    report_write_error(errno);
  } else if (ftruncate(fd, static_cast<off_t>(text.size())) < 0) {
    log_message(log_kind_error, "Error truncating config file");
  } else if (fsync(fd) < 0) {
    report_write_error(errno);
  } else {
    result = 0;
  }
  if (result != 0 && !write_whole(fd, old_text)) {
    log_message(log_kind_error, "conf_write: the old text could not be written back: %s", strerror(errno));
    if (copy_name)
      log_message(log_kind_error, "conf_write: it is kept in \"%s\"; the next edit of the file restores it",
                  copy_name.get());
    return 1;
  }
  if (copy_name && !drop_copy(copy_name.get())) result = 1;
  return result;
}

// Under the exclusive lock, before the edit: an edit cut short is undone through the descriptor
// already open and checked; a copy that no longer fits the file stops every edit until the
// administrator has decided between them.
bool undo_interrupted_edit(const char *path, int fd) {
  conf_recovery recovery;
  conf_saved_state state = conf_recover(path, fd, "conf_write", &recovery);
  bool good = state == conf_saved_state::none;
  if (state == conf_saved_state::failed) {
    log_message(log_kind_error, "conf_write: \"%s\" not edited: the copy of an interrupted edit beside it could not be checked",
                path);
  } else if (state == conf_saved_state::exposed) {
    log_message(log_kind_error,
                "conf_write: \"%s\" not edited: \"%s\" beside it may hold its text from before an interrupted "
                "edit but grants more than the file does; nothing is edited while that copy is there",
                path, recovery.copy_name.get());
  } else if (state == conf_saved_state::stale) {
    log_message(log_kind_error,
                "conf_write: \"%s\" was changed after the edit that left \"%s\" was cut short; nothing is "
                "edited while that copy is there",
                path, recovery.copy_name.get());
  } else if (state == conf_saved_state::recovered) {
    if (!write_whole(fd, {recovery.old_text.get(), recovery.old_length})) {
      log_message(log_kind_error,
                  "conf_write: \"%s\" holds an interrupted edit that could not be undone from \"%s\": %s", path,
                  recovery.copy_name.get(), strerror(errno));
    } else if (drop_copy(recovery.copy_name.get())) {
      log_warning("conf_write: \"%s\" held an interrupted edit; its text from before the edit is restored from \"%s\"",
                  path, recovery.copy_name.get());
      good = true;
    }
  }
  return good;
}

bool names_same_file(const char *path, int fd) {
  struct stat by_path {
  }, by_fd{};
  return stat(path, &by_path) == 0 && fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
         by_path.st_ino == by_fd.st_ino;
}

enum class opened { ready, missing, retry, finished };

// Opens the file to edit; missing when it is to be created.
opened open_target(const char *file_name, const char *path, const char *value, kitbox::unique_fd *fd,
                   int *result) {
  mode_t type = 0;
  int opened_fd = -1;
  conf_open_status status = conf_open_regular(path, O_RDWR, &opened_fd, &type);
  fd->reset(opened_fd);
  switch (status) {
    case conf_open_status::opened:
      return opened::ready;
    case conf_open_status::not_regular:
      log_message(log_kind_error, "conf_write: config file \"%s\" is not a regular file", file_name);
      *result = 1;
      return opened::finished;
    case conf_open_status::failed:
      log_message(log_kind_error, "conf_write: cannot open config file \"%s\": %s", file_name,
                  strerror(errno));
      *result = 1;
      return opened::finished;
    case conf_open_status::missing:
      break;
  }
  if (value == nullptr) {
    log_warning("conf_write: config file \"%s\" not found, nothing to do", file_name);
    *result = 0;
    return opened::finished;
  }
  log_warning("conf_write: config file \"%s\" not found, creating.", file_name);
  return opened::missing;
}

// The logical line, as the reader counts them, of the file as it is that holds the byte at offset
// of the edited text; 0 when the edit wrote that byte.
int line_in_file(std::string_view old_text, std::string_view edited, size_t offset) {
  size_t shorter = old_text.size() < edited.size() ? old_text.size() : edited.size();
  size_t prefix = 0, suffix = 0;
  while (prefix < shorter && old_text[prefix] == edited[prefix]) ++prefix;
  while (suffix < shorter - prefix &&
         old_text[old_text.size() - 1 - suffix] == edited[edited.size() - 1 - suffix])
    ++suffix;
  size_t old_offset = 0;
  if (offset < prefix)
    old_offset = offset;
  else if (offset >= edited.size() - suffix)
    old_offset = old_text.size() - (edited.size() - offset);
  else
    return 0;
  int line = 1;
  for (size_t i = 0; i < old_offset; ++i)
    if (old_text[i] == '\n' && (i == 0 || old_text[i - 1] != '\\')) ++line;
  return line;
}

// The value the reader must give the binding after setting value: a line feed in it read as the
// two blanks of a continuation. None for a removal or an empty value; false when memory ran out.
bool expected_value(const char *value, kitbox::unique_malloc<char> *expected) {
  if (value == nullptr || value[0] == '\0') return true;
  expected->reset(static_cast<char *>(malloc(2 * strlen(value) + 1)));
  if (!*expected) return false;
  char *out = expected->get();
  for (const char *c = value; *c != '\0'; ++c)
    if (*c == '\n') {
      *out++ = ' ';
      *out++ = ' ';
    } else {
      *out++ = *c;
    }
  *out = '\0';
  return true;
}

// Fills the probe with what the reader would make of its binding if edited were the contents of
// the file; false when memory ran out.
bool probe_edited(std::string_view edited, conf_probe *probe) {
  kitbox::unique_malloc<char> text(static_cast<char *>(malloc(edited.size() + 1)));
  if (!text) return false;
  memcpy(text.get(), edited.data(), edited.size());
  text[edited.size()] = '\0';
  conf_probe_text(text.get(), edited.size(), probe);
  return true;
}

// Says why the reader would not see the edit the probe was made for, with lines numbered as in the
// file as it is; removal: the binding should have gone (a removal or an empty value).
void report_unseen(const conf_probe &probe, std::string_view old_text, std::string_view edited,
                   bool removal) {
  char *named = nullptr;
  if ((probe.subsection != nullptr
           ? asprintf(&named, "%s in [%s \"%s\"]", probe.tag, probe.section, probe.subsection)
           : asprintf(&named, "%s in [%s]", probe.tag, probe.section)) < 0)
    named = nullptr;
  kitbox::unique_malloc<char> binding(named);
  const char *name = binding ? binding.get() : probe.tag;
  const char *done = removal ? "removed" : "set";
  auto line_of = [&](const conf_probe_place &place) {
    int line = place.in_text ? line_in_file(old_text, edited, place.offset) : 0;
    return line != 0 ? line : place.line;
  };
  if (probe.incomplete) {
    log_message(log_kind_error,
                "conf_write: %s not %s: the edit could not be checked (an included file stayed locked, or "
                "memory ran out)",
                name, done);
  } else if (probe.value != nullptr) {
    log_message(log_kind_error, "conf_write: %s not %s: the reader would %stake \"%s\" from %s:%d", name,
                done, removal ? "still " : "", probe.value, probe.decided_at.file, line_of(probe.decided_at));
  } else if (probe.hidden) {
    log_message(log_kind_error, "conf_write: %s not set: the assignment at %s:%d would hide it", name,
                probe.decided_at.file, line_of(probe.decided_at));
  } else if (probe.nul_at.file != nullptr) {
    log_message(log_kind_error, "conf_write: %s not set: the reader stops at the NUL byte at %s:%d", name,
                probe.nul_at.file, line_of(probe.nul_at));
  } else {
    log_message(log_kind_error, "conf_write: %s not set: the reader would not see it", name);
  }
}

// The edit is made only if the reader would see it: the edited text, read by the reader's rules as
// the contents of the file, must give the binding the value set or, for a removal or an empty
// value, none.
bool reads_back(const char *file_name, std::string_view old_text, std::string_view edited,
                const char *section, const char *subsection, const char *tag, const char *value) {
  kitbox::unique_malloc<char> expected;
  conf_probe probe{file_name, section, subsection, tag, nullptr, false, {}, {}, false};
  if (!expected_value(value, &expected) || !probe_edited(edited, &probe)) {
    log_message(log_kind_error, "conf_write: malloc failed");
    return false;
  }
  bool seen = !probe.incomplete && (expected ? probe.value != nullptr && strcmp(probe.value, expected.get()) == 0
                                             : probe.value == nullptr);
  if (!seen) report_unseen(probe, old_text, edited, !expected);
  conf_probe_free(&probe);
  return seen;
}

// The edited text (in *edited) when the edit can be made and reads back.
int edit_text(const char *file_name, std::string_view text, const char *section, const char *subsection,
              const char *tag, const char *value, kitbox::unique_malloc<char> *edited, size_t *edited_length) {
  char *out = nullptr;
  int result = conf_edit(text.data(), text.size(), section, subsection, tag, value, &out, edited_length);
  edited->reset(out);
  if (result == 0 && strcmp(section, "#") != 0 &&
      !reads_back(file_name, text, {out, *edited_length}, section, subsection, tag, value))
    result = 1;
  if (result != 0) edited->reset();
  return result;
}

// A missing file is written complete before it has its name, so that an edit cut short leaves no
// file behind (an empty main file would replace the whole configuration). A name taken meanwhile
// by another writer means: edit what it wrote.
opened create_file(const char *file_name, const char *path, const char *section, const char *subsection,
                   const char *tag, const char *value, int *result) {
  kitbox::unique_malloc<char> edited;
  size_t length = 0;
  if ((*result = edit_text(file_name, "", section, subsection, tag, value, &edited, &length)) != 0)
    return opened::finished;
  *result = 1;
  beside place;
  new_file file;
  opened state = opened::finished;
  if (!split_path(path, &place) || !open_new_file(place, &file, 0666)) {
    log_message(log_kind_error, "conf_write: Error creating config file \"%s\".", file_name);
  } else if (!conf_write_range(file.fd.get(), edited.get(), 0, length) || fsync(file.fd.get()) < 0) {
    report_write_error(errno);
  } else if ((file.temporary ? link(file.temporary.get(), path) : link_unnamed(file, path)) < 0) {
    struct stat named {};
    if (errno == EEXIST && lstat(path, &named) == 0 && !S_ISLNK(named.st_mode))
      state = opened::retry;
    else
      log_message(log_kind_error, "conf_write: Error creating config file \"%s\".", file_name);
  } else if (!conf_sync_directory(place.directory)) {
    report_write_error(errno);
  } else {
    *result = 0;
  }
  return state;
}

int edit_locked(const char *file_name, const char *path, int fd, const char *section, const char *subsection,
                const char *tag, const char *value) {
  conf_whole_file file;
  if (!read_all(fd, &file)) return 1;
  std::string_view text{file.text.get(), file.length};
  kitbox::unique_malloc<char> edited;
  size_t edited_length = 0;
  int result = edit_text(file_name, text, section, subsection, tag, value, &edited, &edited_length);
  if (result != 0) return result;
  struct stat original {};
  outcome replaced = outcome::not_possible;
  if (fstat(fd, &original) < 0) {
    report_write_error(errno);
    replaced = outcome::failed;
  } else {
    replaced = replace_atomically(path, fd, original, edited.get(), edited_length);
  }
  if (replaced == outcome::not_possible)
    return rewrite_in_place(path, fd, original, text, {edited.get(), edited_length});
  return replaced == outcome::done ? 0 : 1;
}

}  // namespace

int conf_write(const char *file_name, const char *section, const char *subsection, const char *tag,
               const char *value) {
  if (file_name == nullptr) {
    log_warning("conf_write: no filename supplied");
    return 1;
  }
  if (section == nullptr || tag == nullptr) {
    log_warning("conf_write: section or tag name missing");
    return 1;
  }
  if (!edit_possible(section, subsection, tag, value)) return 1;
  for (;;) {
    // The link stays a link: its target is what gets replaced.
    kitbox::unique_malloc<char> resolved(realpath(file_name, nullptr));
    const char *path = resolved ? resolved.get() : file_name;
    kitbox::unique_fd fd;
    int result = 1;
    opened state = open_target(file_name, path, value, &fd, &result);
    if (state == opened::missing) state = create_file(file_name, path, section, subsection, tag, value, &result);
    if (state == opened::ready) {
      if (flock(fd.get(), LOCK_EX) < 0) {
        log_message(log_kind_error, "Error could not lock the file");
        result = 1;
      } else if (!names_same_file(path, fd.get())) {
        state = opened::retry;  // replaced by another writer while this one waited for the lock
      } else if (!undo_interrupted_edit(path, fd.get())) {
        result = 1;
      } else {
        result = edit_locked(file_name, path, fd.get(), section, subsection, tag, value);
      }
    }
    if (state != opened::retry) return result;
  }
}
