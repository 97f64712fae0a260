// Backups of replaced destinations: control words, suffix, simple and numbered names, fitting
// into the directory's name limit, and the rename that moves the old file aside.
#include "backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "fd-util.h"
#include "file-name.h"
#include "i18n.h"
#include "quote.h"

const char *simple_backup_suffix = "~";

namespace {

struct control_word {
  const char *word;
  backup_type type;
};

// Synonyms are adjacent: the listing of valid words groups them by this order.
constexpr control_word control_words[] = {
    {"none", no_backups},
    {"off", no_backups},
    {"simple", simple_backups},
    {"never", simple_backups},
    {"existing", numbered_existing_backups},
    {"nil", numbered_existing_backups},
    {"numbered", numbered_backups},
    {"t", numbered_backups},
};

[[noreturn]] void reject_control_word(const char *context, const char *word, bool ambiguous) {
  quote_options word_quoting = {};
  word_quoting.style = locale_quotes;
  error(0, 0,
        ambiguous ? portkit_("ambiguous argument %s for %s") : portkit_("invalid argument %s for %s"),
        quote_slot(0, word, &word_quoting), quote_slot(1, context, &default_quote_options));
  fputs(portkit_("Valid arguments are:"), stderr);
  const control_word *previous = nullptr;
  for (const control_word &entry : control_words) {
    if (previous == nullptr || previous->type != entry.type)
      fprintf(stderr, "\n  - %s", entry.word);
    else
      fprintf(stderr, ", %s", entry.word);
    previous = &entry;
  }
  putc('\n', stderr);
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_invocation_name);
  exit(EXIT_FAILURE);
}

// Adds one to the decimal number of length digits at digits; the first digit must not be a nine
// that would carry out of it.
void increment_decimal(char *digits, std::size_t length) {
  char *digit = digits + length;
  while (*--digit == '9')
    *digit = '0';
  ++*digit;
}

enum class numbered_result { same_length, longer, fresh, out_of_memory };

// The backup buffer, its size and what the naming learnt about the destination's directory.
struct backup_buffer {
  char *text;
  std::size_t size;
  std::size_t file_length;  // bytes of the destination name that every backup name starts with
  std::size_t base_offset;  // where its last component begins
  std::size_t base_length;
  DIR *directory = nullptr;
  int directory_fd = -1;
  std::size_t name_limit = 0;  // longest usable base name; 0 = not asked yet
};

bool grow_buffer(backup_buffer &buffer, std::size_t needed) {
  std::size_t size = needed + needed / 2;
  if (size < needed)
    size = SIZE_MAX;
  char *text = static_cast<char *>(realloc(buffer.text, size));
  if (text == nullptr)
    return false;
  buffer.text = text;
  buffer.size = size;
  return true;
}

// Puts into the buffer (after the file name) ".~N~" with N one above the highest numbered
// backup in the directory, and tells how that name compares with the previous guess.
numbered_result next_numbered_backup(backup_buffer &buffer, int dirfd) {
  char *text = buffer.text;
  if (buffer.directory != nullptr) {
    rewinddir(buffer.directory);
  } else {
    char saved[2];
    memcpy(saved, text + buffer.base_offset, sizeof saved);
    strcpy(text + buffer.base_offset, ".");
    buffer.directory = opendir_at(dirfd, text, &buffer.directory_fd);
    int open_errno = errno;
    memcpy(text + buffer.base_offset, saved, sizeof saved);
    strcpy(text + buffer.file_length, ".~1~");
    if (buffer.directory == nullptr) {
      buffer.directory_fd = -1;
      return open_errno == ENOMEM ? numbered_result::out_of_memory : numbered_result::fresh;
    }
  }

  std::size_t highest_length = 1;  // digits of the version now in the buffer
  numbered_result result = numbered_result::fresh;
  const char *base = buffer.text + buffer.base_offset;
  while (const dirent *entry = readdir(buffer.directory)) {
    const char *name = entry->d_name;
    if (strlen(name) < buffer.base_length + 4 || memcmp(name, base, buffer.base_length) != 0 ||
        name[buffer.base_length] != '.' || name[buffer.base_length + 1] != '~')
      continue;
    const char *digits = name + buffer.base_length + 2;
    if (!('1' <= digits[0] && digits[0] <= '9'))
      continue;
    bool all_nines = digits[0] == '9';
    std::size_t length = 1;
    while ('0' <= digits[length] && digits[length] <= '9') {
      all_nines &= digits[length] == '9';
      length++;
    }
    if (digits[length] != '~' || digits[length + 1] != '\0')
      continue;
    if (!(highest_length < length ||
          (highest_length == length &&
           memcmp(buffer.text + buffer.file_length + 2, digits, length) <= 0)))
      continue;

    highest_length = length + all_nines;
    result = all_nines ? numbered_result::longer : numbered_result::same_length;
    std::size_t needed = buffer.file_length + highest_length + 4;
    if (buffer.size < needed) {
      if (!grow_buffer(buffer, needed))
        return numbered_result::out_of_memory;
      base = buffer.text + buffer.base_offset;
    }
    char *out = buffer.text + buffer.file_length;
    *out++ = '.';
    *out++ = '~';
    if (all_nines)
      *out++ = '0';
    memcpy(out, digits, length);
    out[length] = '~';
    out[length + 1] = '\0';
    increment_decimal(out, length);
  }
  return result;
}

// Moves the buffer's ".~N~" ending on to N + 1, for a directory whose entries cannot be read:
// there the highest number in use is unknown, so the free one is found by trying. False when
// memory ran out.
bool try_next_version(backup_buffer &buffer) {
  std::size_t digits_at = buffer.file_length + 2;
  std::size_t length = strlen(buffer.text + digits_at) - 1;  // the digits without "~"
  if (strspn(buffer.text + digits_at, "9") == length) {
    std::size_t needed = buffer.file_length + length + 5;
    if (buffer.size < needed && !grow_buffer(buffer, needed))
      return false;
    char *digits = buffer.text + digits_at;
    memmove(digits + 1, digits, length + 2);
    digits[0] = '0';
    length++;
  }
  increment_decimal(buffer.text + digits_at, length);
  return true;
}

// The longest base name the directory of the backup accepts, minus one byte of head room;
// asked once per backup.
std::size_t name_limit(backup_buffer &buffer, int dirfd) {
  if (buffer.name_limit != 0)
    return buffer.name_limit;
  errno = 0;
  long limit;
  if (buffer.directory_fd >= 0) {
    limit = fpathconf(buffer.directory_fd, _PC_NAME_MAX);
  } else {
    // The directory could not be read; ask through a descriptor relative to dirfd, because the
    // buffer's name is relative to it rather than to the working directory.
    char *base = buffer.text + buffer.base_offset;
    char saved[2];
    memcpy(saved, base, sizeof saved);
    strcpy(base, ".");
    int fd = openat(dirfd, buffer.text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    memcpy(base, saved, sizeof saved);
    if (fd < 0) {
      limit = -1;
    } else {
      errno = 0;
      limit = fpathconf(fd, _PC_NAME_MAX);
      int pathconf_errno = errno;
      close(fd);
      errno = pathconf_errno;
    }
  }
  if (errno == 0)
    limit--;
  // Below -1: the file system reports no limit, so stay within the smallest one POSIX allows.
  // -1 with an error: the limit is unknown, so the name is taken as fitting.
  if (limit < -1)
    buffer.name_limit = 14;
  else if (limit == -1)
    buffer.name_limit = SIZE_MAX;
  else
    buffer.name_limit = std::max(limit, 1L);
  return buffer.name_limit;
}

// Cuts the backup name to the directory's limit when it is too long; false when it was cut (the
// cut name is not retried when taken).
bool fit_backup_name(backup_buffer &buffer, int dirfd) {
  char *base = last_component(buffer.text);
  std::size_t length = base_length(base);
  if (length <= 14)
    return true;
  std::size_t limit = name_limit(buffer, dirfd);
  if (length <= limit)
    return true;
  std::size_t cut = std::min(buffer.base_length, limit - 1);
  base[cut] = '~';
  base[cut + 1] = '\0';
  return false;
}

char *fail_backup(backup_buffer &buffer, int errnum) {
  if (buffer.directory != nullptr)
    closedir(buffer.directory);
  free(buffer.text);
  errno = errnum;
  return nullptr;
}

}  // namespace

std::size_t base_length(const char *base) {
  std::size_t length = strlen(base);
  while (length > 1 && base[length - 1] == '/')
    length--;
  return length;
}

backup_type parse_backup_type(const char *context, const char *word) {
  std::size_t length = strlen(word);
  const control_word *candidate = nullptr;
  bool ambiguous = false;
  for (const control_word &entry : control_words) {
    if (strcmp(entry.word, word) == 0)
      return entry.type;
    if (strncmp(entry.word, word, length) == 0) {
      if (candidate == nullptr)
        candidate = &entry;
      else if (candidate->type != entry.type)
        ambiguous = true;
    }
  }
  if (candidate == nullptr || ambiguous)
    reject_control_word(context, word, ambiguous);
  return candidate->type;
}

void choose_backup_suffix(const char *suffix) {
  if (suffix == nullptr)
    suffix = getenv("SIMPLE_BACKUP_SUFFIX");
  simple_backup_suffix = suffix != nullptr && *suffix != '\0' && last_component(suffix) == suffix
                             ? suffix
                             : "~";
}

char *backup_rename(int dirfd, const char *file, backup_type type) {
  backup_buffer buffer;
  buffer.base_offset = last_component(file) - file;
  buffer.base_length = base_length(file + buffer.base_offset);
  buffer.file_length = buffer.base_offset + buffer.base_length;
  std::size_t suffix_size = strlen(simple_backup_suffix) + 1;
  buffer.size = buffer.file_length + std::max<std::size_t>(suffix_size, sizeof ".~12345~") + 1;
  buffer.text = static_cast<char *>(malloc(buffer.size));
  if (buffer.text == nullptr)
    return fail_backup(buffer, ENOMEM);

  bool trying = false;  // numbers are being tried one by one (see try_next_version)
  for (;;) {
    bool extended = true;
    if (trying) {
      extended = fit_backup_name(buffer, dirfd);
    } else {
      memcpy(buffer.text, file, buffer.file_length);
      if (type == simple_backups) {
        memcpy(buffer.text + buffer.file_length, simple_backup_suffix, suffix_size);
      } else {
        switch (next_numbered_backup(buffer, dirfd)) {
          case numbered_result::same_length:
            break;
          case numbered_result::fresh:
            if (type == numbered_existing_backups) {
              type = simple_backups;
              memcpy(buffer.text + buffer.file_length, simple_backup_suffix, suffix_size);
            }
            extended = fit_backup_name(buffer, dirfd);
            break;
          case numbered_result::longer:
            extended = fit_backup_name(buffer, dirfd);
            break;
          case numbered_result::out_of_memory:
            return fail_backup(buffer, ENOMEM);
        }
      }
    }
    // A numbered name must not replace a backup another process made meanwhile.
    unsigned int flags = type == simple_backups ? rename_replace : rename_no_replace;
    int renamed = buffer.directory_fd >= 0
                      ? rename_at_flags(buffer.directory_fd, file + buffer.base_offset,
                                        buffer.directory_fd, last_component(buffer.text), flags)
                      : rename_at_flags(dirfd, file, dirfd, buffer.text, flags);
    if (renamed == 0)
      break;
    // Only a no-replace rename says that another process took the name; a replacing rename
    // that reports EEXIST (a directory in the way) would fail the same way for ever.
    if (!(errno == EEXIST && extended && flags == rename_no_replace))
      return fail_backup(buffer, errno);
    // Recounting helps only where the directory can be read; elsewhere it would find the same
    // taken name for ever.
    trying = buffer.directory == nullptr;
    if (trying && !try_next_version(buffer))
      return fail_backup(buffer, ENOMEM);
  }
  if (buffer.directory != nullptr)
    closedir(buffer.directory);
  return buffer.text;
}

int emulated_rename_at_flags(int old_dirfd, const char *old_name, int new_dirfd,
                             const char *new_name, unsigned int flags) {
  if (flags & ~rename_no_replace) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct stat new_status;
  bool new_missing = false;
  if (flags & rename_no_replace) {
    // Not atomic: another process may still take the name between the check and the rename.
    if (fstatat(new_dirfd, new_name, &new_status, AT_SYMLINK_NOFOLLOW) == 0 || errno == EOVERFLOW) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT)
      return -1;
    new_missing = true;
  }

  std::size_t old_length = strlen(old_name);
  std::size_t new_length = strlen(new_name);
  bool trailing_slash = old_length != 0 && new_length != 0 &&
                        (old_name[old_length - 1] == '/' || new_name[new_length - 1] == '/');
  if (!trailing_slash)
    return renameat(old_dirfd, old_name, new_dirfd, new_name);

  // A trailing slash promises a directory on both sides.
  struct stat old_status;
  if (fstatat(old_dirfd, old_name, &old_status, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (new_missing) {
    if (!S_ISDIR(old_status.st_mode)) {
      errno = ENOENT;
      return -1;
    }
  } else if (fstatat(new_dirfd, new_name, &new_status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !S_ISDIR(old_status.st_mode))
      return -1;
  } else if (!S_ISDIR(new_status.st_mode)) {
    errno = ENOTDIR;
    return -1;
  } else if (!S_ISDIR(old_status.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return renameat(old_dirfd, old_name, new_dirfd, new_name);
}

int rename_at_flags(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                    unsigned int flags) {
  if (renameat2(old_dirfd, old_name, new_dirfd, new_name, flags) == 0)
    return 0;
  // Where renameat2 is missing, what stands in for it may report ENOENT for a file that is
  // there: doing the rename by hand then gives the real answer.
  int rename_errno = errno;
  struct stat old_status;
  bool unsupported = rename_errno == EINVAL || rename_errno == ENOSYS ||
                     rename_errno == EOPNOTSUPP ||
                     (rename_errno == ENOENT &&
                      fstatat(old_dirfd, old_name, &old_status, AT_SYMLINK_NOFOLLOW) == 0);
  if (!unsupported) {
    errno = rename_errno;
    return -1;
  }
  return emulated_rename_at_flags(old_dirfd, old_name, new_dirfd, new_name, flags);
}
