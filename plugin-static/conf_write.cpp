// Editing one tag of a configuration file on disk: the edit runs under an exclusive lock, and the
// result replaces the file atomically (temporary file, flush, rename) so that a failed write never
// loses the configuration; where that cannot be done the file is rewritten in place, with room for
// the new text reserved first and the old text written back if the rewrite still fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "conf.h"
#include "conf_file.h"
#include "conf_internal.h"
#include "log.h"

namespace {

enum class outcome { done, failed, not_possible };

// Writes the bytes [from, to) of the file's text at their places in the file.
bool write_range(int fd, const char *text, size_t from, size_t to) {
  while (from < to) {
    ssize_t n = pwrite(fd, text + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    from += static_cast<size_t>(n);
  }
  return true;
}

char *read_all(int fd, size_t *length) {
  size_t capacity = 4096, used = 0;
  char *text = static_cast<char *>(malloc(capacity));
  if (text == nullptr) {
    log_message(log_kind_error, "malloc error for read buffer");
    return nullptr;
  }
  for (;;) {
    if (capacity - used < 1024) {
      char *grown = static_cast<char *>(realloc(text, capacity + 4096 + capacity / 2));
      if (grown == nullptr) {
        free(text);
        log_message(log_kind_error, "malloc error reading line");
        return nullptr;
      }
      text = grown;
      capacity += 4096 + capacity / 2;
    }
    ssize_t n = pread(fd, text + used, capacity - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_message(log_kind_error, "conf_write: cannot read config file: %s", strerror(errno));
      free(text);
      return nullptr;
    }
    if (n == 0) {
      *length = used;
      return text;
    }
    used += static_cast<size_t>(n);
  }
}

// Names and values that cannot be written are refused before any file is opened or created.
bool edit_possible(const char *section, const char *subsection, const char *tag, const char *value) {
  char *out = nullptr;
  size_t length = 0;
  int result = conf_edit("", 0, section, subsection, tag, value, &out, &length);
  free(out);
  return result == 0;
}

void sync_directory(const char *directory) {
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// A replacement file would lose hard links and extended attributes (ACLs, labels) of the original.
bool replaceable(int fd, const struct stat &original) {
  return original.st_nlink <= 1 && flistxattr(fd, nullptr, 0) <= 0;
}

bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

void report_write_error(int error) {
  log_message(log_kind_error, "Error writing to config file: %s", strerror(error));
}

// A temporary file that cannot be made or renamed for lack of room means the in-place rewrite
// would run out of room too: that is a failure, not a reason to fall back.
outcome replace_atomically(const char *path, int fd, const struct stat &original, const char *text,
                           size_t length) {
  if (!replaceable(fd, original)) return outcome::not_possible;
  char *directory_copy = strdup(path);
  char *base_copy = strdup(path);
  char *temporary = nullptr;
  outcome result = outcome::not_possible;
  int temp_fd = -1;
  const char *directory = directory_copy != nullptr ? dirname(directory_copy) : nullptr;
  if (directory == nullptr || base_copy == nullptr ||
      asprintf(&temporary, "%s/.%s.XXXXXX", directory, basename(base_copy)) < 0) {
    temporary = nullptr;
  } else if ((temp_fd = mkostemp(temporary, O_CLOEXEC)) < 0) {
    if (out_of_room(errno)) {
      report_write_error(errno);
      result = outcome::failed;
    }
  } else {
    struct stat made {};
    bool owner_kept =
        fstat(temp_fd, &made) == 0 && ((made.st_uid == original.st_uid && made.st_gid == original.st_gid) ||
                                       fchown(temp_fd, original.st_uid, original.st_gid) == 0);
    if (owner_kept && fchmod(temp_fd, original.st_mode & 07777) == 0) {
      if (!write_range(temp_fd, text, 0, length) || fsync(temp_fd) < 0) {
        report_write_error(errno);
        result = outcome::failed;
      } else if (rename(temporary, path) == 0) {
        sync_directory(directory);
        result = outcome::done;
      } else if (out_of_room(errno)) {
        report_write_error(errno);
        result = outcome::failed;
      }
    }
    close(temp_fd);
    if (result != outcome::done) unlink(temporary);
  }
  free(temporary);
  free(directory_copy);
  free(base_copy);
  return result;
}

// Makes the file new_length bytes long without touching its first old_length bytes, so that the
// rewrite cannot run out of room half-way. Where fallocate is not supported the bytes are written.
bool reserve(int fd, const char *text, size_t old_length, size_t new_length) {
  if (new_length <= old_length) return true;
  if (fallocate(fd, 0, static_cast<off_t>(old_length), static_cast<off_t>(new_length - old_length)) == 0)
    return true;
  return errno == EOPNOTSUPP && write_range(fd, text, old_length, new_length);
}

// Overwrites the file with the new text; when that fails after all, the old text goes back.
int rewrite_in_place(int fd, const char *old_text, size_t old_length, const char *text, size_t length) {
  if (!reserve(fd, text, old_length, length)) {
    int error = errno;
    if (ftruncate(fd, static_cast<off_t>(old_length)) < 0)
      log_message(log_kind_error, "Error truncating config file");
    report_write_error(error);
    return 1;
  }
  if (!write_range(fd, text, 0, length)) {
    report_write_error(errno);
  } else if (ftruncate(fd, static_cast<off_t>(length)) < 0) {
    log_message(log_kind_error, "Error truncating config file");
  } else if (fsync(fd) < 0) {
    report_write_error(errno);
  } else {
    return 0;
  }
  if (!write_range(fd, old_text, 0, old_length) || ftruncate(fd, static_cast<off_t>(old_length)) < 0)
    log_message(log_kind_error, "conf_write: the old text could not be written back: %s", strerror(errno));
  return 1;
}

bool names_same_file(const char *path, int fd) {
  struct stat by_path {
  }, by_fd{};
  return stat(path, &by_path) == 0 && fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
         by_path.st_ino == by_fd.st_ino;
}

enum class opened { ready, retry, finished };

// Opens the file to edit, creating it when it is missing and a value is to be written.
opened open_target(const char *file_name, const char *path, const char *value, int *fd, bool *created,
                   int *result) {
  *created = false;
  mode_t type = 0;
  switch (conf_open_regular(path, O_RDWR, fd, &type)) {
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
  *fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (*fd >= 0) {
    *created = true;
    return opened::ready;
  }
  struct stat link {};
  if (errno == EEXIST && lstat(path, &link) == 0 && !S_ISLNK(link.st_mode))
    return opened::retry;  // another writer created it first; edit what it wrote
  log_message(log_kind_error, "conf_write: Error creating config file \"%s\".", file_name);
  *result = 1;
  return opened::finished;
}

// The logical line, as the reader counts them, of the file as it is that holds the byte at offset
// of the edited text; 0 when the edit wrote that byte.
int line_in_file(const char *old_text, size_t old_length, const char *edited, size_t edited_length,
                 size_t offset) {
  size_t shorter = old_length < edited_length ? old_length : edited_length;
  size_t prefix = 0, suffix = 0;
  while (prefix < shorter && old_text[prefix] == edited[prefix]) ++prefix;
  while (suffix < shorter - prefix && old_text[old_length - 1 - suffix] == edited[edited_length - 1 - suffix])
    ++suffix;
  size_t old_offset = 0;
  if (offset < prefix)
    old_offset = offset;
  else if (offset >= edited_length - suffix)
    old_offset = old_length - (edited_length - offset);
  else
    return 0;
  int line = 1;
  for (size_t i = 0; i < old_offset; ++i)
    if (old_text[i] == '\n' && (i == 0 || old_text[i - 1] != '\\')) ++line;
  return line;
}

// The edit is made only if the reader would see it: the edited text, read by the reader's rules as
// the contents of the file, must give the binding the value set (a line feed in it read as the two
// blanks of a continuation) or, for a removal or an empty value, none.
bool reads_back(const char *file_name, const char *old_text, size_t old_length, const char *edited,
                size_t edited_length, const char *section, const char *subsection, const char *tag,
                const char *value) {
  char *expected = nullptr;
  if (value != nullptr && value[0] != '\0') {
    expected = static_cast<char *>(malloc(2 * strlen(value) + 1));
    char *out = expected;
    for (const char *c = value; expected != nullptr && *c != '\0'; ++c)
      if (*c == '\n') {
        *out++ = ' ';
        *out++ = ' ';
      } else {
        *out++ = *c;
      }
    if (expected != nullptr) *out = '\0';
  }
  char *text = static_cast<char *>(malloc(edited_length + 1));
  if (text == nullptr || (value != nullptr && value[0] != '\0' && expected == nullptr)) {
    log_message(log_kind_error, "conf_write: malloc failed");
    free(text);
    free(expected);
    return false;
  }
  memcpy(text, edited, edited_length);
  text[edited_length] = '\0';
  conf_probe probe{file_name, section, subsection, tag, nullptr, false, {}, {}, false};
  conf_probe_text(text, edited_length, &probe);
  free(text);

  char *binding = nullptr;
  int named = subsection != nullptr ? asprintf(&binding, "%s in [%s \"%s\"]", tag, section, subsection)
                                    : asprintf(&binding, "%s in [%s]", tag, section);
  if (named < 0) binding = nullptr;
  const char *done = expected != nullptr ? "set" : "removed";
  const char *name = binding != nullptr ? binding : tag;
  auto line_of = [&](const conf_probe_place &place) {
    int line = place.in_text ? line_in_file(old_text, old_length, edited, edited_length, place.offset) : 0;
    return line != 0 ? line : place.line;
  };
  bool good = false;
  if (probe.incomplete) {
    log_message(log_kind_error, "conf_write: %s not %s: an included file could not be read to check the edit",
                name, done);
  } else if (expected == nullptr ? probe.value == nullptr
                                 : probe.value != nullptr && strcmp(probe.value, expected) == 0) {
    good = true;
  } else if (probe.value != nullptr) {
    log_message(log_kind_error, "conf_write: %s not %s: the reader would %stake \"%s\" from %s:%d", name,
                done, expected == nullptr ? "still " : "", probe.value, probe.decided_at.file,
                line_of(probe.decided_at));
  } else if (probe.hidden) {
    log_message(log_kind_error, "conf_write: %s not set: the assignment at %s:%d would hide it", name,
                probe.decided_at.file, line_of(probe.decided_at));
  } else if (probe.nul_at.file != nullptr) {
    log_message(log_kind_error, "conf_write: %s not set: the reader stops at the NUL byte at %s:%d", name,
                probe.nul_at.file, line_of(probe.nul_at));
  } else {
    log_message(log_kind_error, "conf_write: %s not set: the reader would not see it", name);
  }
  free(binding);
  free(expected);
  conf_probe_free(&probe);
  return good;
}

int edit_locked(const char *file_name, const char *path, int fd, bool created, const char *section,
                const char *subsection, const char *tag, const char *value) {
  size_t length = 0;
  char *text = read_all(fd, &length);
  if (text == nullptr) return 1;
  char *edited = nullptr;
  size_t edited_length = 0;
  int result = conf_edit(text, length, section, subsection, tag, value, &edited, &edited_length);
  if (result == 0 && strcmp(section, "#") != 0 &&
      !reads_back(file_name, text, length, edited, edited_length, section, subsection, tag, value))
    result = 1;
  if (result != 0) {
    free(text);
    free(edited);
    return result;
  }
  struct stat original {};
  outcome replaced = outcome::not_possible;
  if (!created && fstat(fd, &original) == 0)
    replaced = replace_atomically(path, fd, original, edited, edited_length);
  if (replaced == outcome::not_possible)
    result = rewrite_in_place(fd, text, length, edited, edited_length);
  else
    result = replaced == outcome::done ? 0 : 1;
  free(text);
  free(edited);
  return result;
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
    char *resolved = realpath(file_name, nullptr);
    const char *path = resolved != nullptr ? resolved : file_name;
    int fd = -1;
    bool created = false;
    int result = 1;
    opened state = open_target(file_name, path, value, &fd, &created, &result);
    if (state == opened::ready) {
      if (flock(fd, LOCK_EX) < 0) {
        log_message(log_kind_error, "Error could not lock the file");
        result = 1;
      } else if (!names_same_file(path, fd)) {
        state = opened::retry;  // replaced by another writer while this one waited for the lock
      } else {
        result = edit_locked(file_name, path, fd, created, section, subsection, tag, value);
        struct stat now {};
        if (result != 0 && created && fstat(fd, &now) == 0 && now.st_size == 0)
          unlink(path);  // the file this edit created stayed empty
      }
      close(fd);
    }
    free(resolved);
    if (state != opened::retry) return result;
  }
}
