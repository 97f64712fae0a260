// Numbered backup names: the file name, ".~", one more than the highest number among the
// directory's entries, and "~".
#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// Rewinds the directory's entries, or opens the directory on first use, leaving the name with
// ".~1~" in the buffer. False where the directory cannot be read: *result then says why (fresh,
// or out_of_memory).
bool rewind_directory(backup_buffer &buffer, int dirfd, numbered_result *result) {
  if (buffer.directory) {
    rewinddir(buffer.directory.get());
    return true;
  }
  char *text = buffer.text.get();
  char saved[2];
  memcpy(saved, text + buffer.base_offset, sizeof saved);
  strcpy(text + buffer.base_offset, ".");
  buffer.directory.reset(opendir_at(dirfd, text, &buffer.directory_fd));
  int open_errno = errno;
  memcpy(text + buffer.base_offset, saved, sizeof saved);
  strcpy(text + buffer.file_length, ".~1~");
  if (buffer.directory) return true;
  buffer.directory_fd = -1;
  *result = open_errno == ENOMEM ? numbered_result::out_of_memory : numbered_result::fresh;
  return false;
}

// The number of a numbered backup of the buffer's file named name: the name, ".~", digits that
// do not begin with 0, and "~". Empty for any other name.
std::string_view backup_version(const backup_buffer &buffer, const char *name) {
  const char *base = buffer.text.get() + buffer.base_offset;
  if (strlen(name) < buffer.base_length + 4 || memcmp(name, base, buffer.base_length) != 0 ||
      name[buffer.base_length] != '.' || name[buffer.base_length + 1] != '~')
    return {};
  const char *digits = name + buffer.base_length + 2;
  if (!('1' <= digits[0] && digits[0] <= '9')) return {};
  std::size_t length = 1;
  while ('0' <= digits[length] && digits[length] <= '9') length++;
  if (digits[length] != '~' || digits[length + 1] != '\0') return {};
  return {digits, length};
}

bool all_nines(std::string_view digits) {
  for (char digit : digits)
    if (digit != '9') return false;
  return true;
}

// Puts the version one above digits into the buffer. False when memory ran out.
bool put_next_version(backup_buffer &buffer, std::string_view digits, bool nines) {
  std::size_t needed = buffer.file_length + digits.size() + nines + 4;
  if (buffer.size < needed && !grow_buffer(buffer, needed)) return false;
  char *out = buffer.text.get() + buffer.file_length;
  *out++ = '.';
  *out++ = '~';
  // The carry out of all nines goes into this digit.
  if (nines) *out++ = '0';
  memcpy(out, digits.data(), digits.size());
  out[digits.size()] = '~';
  out[digits.size() + 1] = '\0';
  increment_decimal(out, digits.size());
  return true;
}

}  // namespace

numbered_result next_numbered_backup(backup_buffer &buffer, int dirfd) {
  numbered_result result = numbered_result::fresh;
  if (!rewind_directory(buffer, dirfd, &result)) return result;
  std::size_t highest_length = 1;  // digits of the version now in the buffer
  while (const dirent *entry = readdir(buffer.directory.get())) {
    std::string_view digits = backup_version(buffer, entry->d_name);
    if (digits.empty()) continue;
    // Taken when not below the number in the buffer, one above the highest taken so far.
    const char *current = buffer.text.get() + buffer.file_length + 2;
    if (!(highest_length < digits.size() ||
          (highest_length == digits.size() && memcmp(current, digits.data(), digits.size()) <= 0)))
      continue;
    bool nines = all_nines(digits);
    highest_length = digits.size() + nines;
    result = nines ? numbered_result::longer : numbered_result::same_length;
    if (!put_next_version(buffer, digits, nines)) return numbered_result::out_of_memory;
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
