/*
 * Turns the text of an owner or group into an id, asking the system's database for a name first
 * and reading a number only when there is none, so a name made of digits wins over its value.
 */
#include "install/owner.h"

#include <grp.h>
#include <pwd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>

bool parse_numeric_id(const char *text, std::uintmax_t *value) {
  const char *digits = text;
  while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
  // strtoumax would negate the value instead of refusing it.
  if (*digits == '-' || *digits == '\0') return false;
  char *end;
  // strtoumax sets errno only on failure, so an old ERANGE would look like overflow.
  errno = 0;
  // Base 0 also takes 0x10 as 16 and 010 as 8.
  std::uintmax_t number = std::strtoumax(digits, &end, 0);
  if (errno == ERANGE || end == digits || *end != '\0') return false;
  *value = number;
  return true;
}

namespace {

bool numeric_id(const char *text, std::uint32_t *id) {
  std::uintmax_t number;
  // Compared at full width, before the cast can drop high bits.
  if (!parse_numeric_id(text, &number) || number > unchanged_id) return false;
  *id = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace

bool resolve_user(const char *text, std::uint32_t *uid) {
  const passwd *entry = getpwnam(text);
  bool found = entry != nullptr;
  if (found) *uid = entry->pw_uid;
  endpwent();
  return found || numeric_id(text, uid);
}

bool resolve_group(const char *text, std::uint32_t *gid) {
  const group *entry = getgrnam(text);
  bool found = entry != nullptr;
  if (found) *gid = entry->gr_gid;
  endgrent();
  return found || numeric_id(text, gid);
}
