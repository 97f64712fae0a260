// Numbered backup names: the file name, ".~", one more than the highest number among the
// directory's entries, and "~".
#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backup_name.h"
#include "kitbox/fd_util.h"

namespace {

// Adds one to the decimal number of length digits at digits; the first digit must not be a nine
// that would carry out of it.
void increment_decimal(char *digits, std::size_t length) {
  char *digit = digits + length;
  while (*--digit == '9') *digit = '0';
  ++*digit;
}

bool grow_buffer(backup_buffer &buffer, std::size_t needed) {
  std::size_t size = needed + needed / 2;
  if (size < needed) size = SIZE_MAX;
  char *text = static_cast<char *>(realloc(buffer.text.get(), size));
  if (text == nullptr) return false;
  // realloc freed the old memory already.
  buffer.text.release();
  buffer.text.reset(text);
  buffer.size = size;
  return true;
}

}  // namespace

numbered_result next_numbered_backup(backup_buffer &buffer, int dirfd) {
  char *text = buffer.text.get();
  if (buffer.directory) {
    rewinddir(buffer.directory.get());
  } else {
    char saved[2];
    memcpy(saved, text + buffer.base_offset, sizeof saved);
    strcpy(text + buffer.base_offset, ".");
    buffer.directory.reset(opendir_at(dirfd, text, &buffer.directory_fd));
    int open_errno = errno;
    memcpy(text + buffer.base_offset, saved, sizeof saved);
    strcpy(text + buffer.file_length, ".~1~");
    if (!buffer.directory) {
      buffer.directory_fd = -1;
      return open_errno == ENOMEM ? numbered_result::out_of_memory : numbered_result::fresh;
    }
  }

  std::size_t highest_length = 1;  // digits of the version now in the buffer
  numbered_result result = numbered_result::fresh;
  const char *base = buffer.text.get() + buffer.base_offset;
  while (const dirent *entry = readdir(buffer.directory.get())) {
    const char *name = entry->d_name;
    if (strlen(name) < buffer.base_length + 4 || memcmp(name, base, buffer.base_length) != 0 ||
        name[buffer.base_length] != '.' || name[buffer.base_length + 1] != '~')
      continue;
    const char *digits = name + buffer.base_length + 2;
    if (!('1' <= digits[0] && digits[0] <= '9')) continue;
    bool all_nines = digits[0] == '9';
    std::size_t length = 1;
    while ('0' <= digits[length] && digits[length] <= '9') {
      all_nines &= digits[length] == '9';
      length++;
    }
    if (digits[length] != '~' || digits[length + 1] != '\0') continue;
    if (!(highest_length < length ||
          (highest_length == length && memcmp(buffer.text.get() + buffer.file_length + 2, digits, length) <= 0)))
      continue;

    highest_length = length + all_nines;
    result = all_nines ? numbered_result::longer : numbered_result::same_length;
    std::size_t needed = buffer.file_length + highest_length + 4;
    if (buffer.size < needed) {
      if (!grow_buffer(buffer, needed)) return numbered_result::out_of_memory;
      base = buffer.text.get() + buffer.base_offset;
    }
    char *out = buffer.text.get() + buffer.file_length;
    *out++ = '.';
    *out++ = '~';
    if (all_nines) *out++ = '0';
    memcpy(out, digits, length);
    out[length] = '~';
    out[length + 1] = '\0';
    increment_decimal(out, length);
  }
  return result;
}

bool try_next_version(backup_buffer &buffer) {
  std::size_t digits_at = buffer.file_length + 2;
  std::size_t length = strlen(buffer.text.get() + digits_at) - 1;  // the digits without "~"
  if (strspn(buffer.text.get() + digits_at, "9") == length) {
    std::size_t needed = buffer.file_length + length + 5;
    if (buffer.size < needed && !grow_buffer(buffer, needed)) return false;
    char *digits = buffer.text.get() + digits_at;
    memmove(digits + 1, digits, length + 2);
    digits[0] = '0';
    length++;
  }
  increment_decimal(buffer.text.get() + digits_at, length);
  return true;
}
