// Last component and joining of file names, on bytes only.
#include "install/file_name.h"

#include <cstring>

#include "kitbox/xalloc.h"

// The result points into name and keeps trailing slashes, since base moves only when another
// character follows a slash: "/usr/lib/" gives "lib/", while "/" gives an empty string.
const char *last_component(const char *name) {
  const char *base = name;
  while (*base == '/') base++;
  bool after_slash = false;
  for (const char *p = base; *p; p++) {
    if (*p == '/') {
      after_slash = true;
    } else if (after_slash) {
      base = p;
      after_slash = false;
    }
  }
  return base;
}

char *last_component(char *name) {
  return const_cast<char *>(last_component(static_cast<const char *>(name)));
}

char *join_file_name(const char *dir, const char *name, char **name_in_result) {
  const char *dir_base = last_component(dir);
  std::size_t dir_len = std::strlen(dir);
  // Extra trailing slashes of a non-empty last component go; one of them stays.
  if (*dir_base) {
    // For "a//" base_end is 1, so dir_len drops from 3 to 2 and "a/" is left.
    std::size_t base_end = dir_base - dir + std::strcspn(dir_base, "/");
    while (dir_len > base_end + 1) dir_len--;
  }

  char separator = '\0';
  if (*dir_base) {
    if (dir[dir_len - 1] != '/' && *name != '/') separator = '/';
  } else if (*name == '/') {
    // "/" and "/f" must not become "//f", which may name another root.
    separator = '.';
  }

  std::size_t name_len = std::strlen(name);
  char *joined = static_cast<char *>(xmalloc(dir_len + (separator != '\0') + name_len + 1));
  char *p = static_cast<char *>(std::memcpy(joined, dir, dir_len)) + dir_len;
  if (separator) *p++ = separator;
  // Taken after the separator, so it points at the copy of name: "/" and "/f" give "/./f", with
  // this at the last "/f".
  if (name_in_result) *name_in_result = p;
  std::memcpy(p, name, name_len + 1);
  return joined;
}

// Stops at one character, so "/" keeps length 1; "lib//" gives 3 and an empty base 0.
std::size_t base_length(const char *base) {
  std::size_t length = strlen(base);
  while (length > 1 && base[length - 1] == '/') length--;
  return length;
}

std::string_view base_name(const char *name) {
  const char *base = last_component(name);
  return {base, base_length(base)};
}

// The view shares name's storage and keeps the slash: "a/b/" gives "a/", and "b" an empty view.
std::string_view directory_prefix(const char *name) {
  return {name, static_cast<std::size_t>(last_component(name) - name)};
}

// A view need not end in a null byte, so one is added; the caller owns the copy.
char *text_copy(std::string_view text) {
  char *copy = static_cast<char *>(xmalloc(text.size() + 1));
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}
