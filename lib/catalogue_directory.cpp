#include "catalogue_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "kitbox/package_info.h"

const char *catalogue_directory() {
  static char beside_program[PATH_MAX];
  char program[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return locale_directory;
  program[length] = '\0';
  char *last_slash = std::strrchr(program, '/');
  if (last_slash == nullptr) return locale_directory;
  *last_slash = '\0';
  const int written =
      std::snprintf(beside_program, sizeof beside_program, "%s/%s", program, locale_directory_from_programs);
  struct stat status {};
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof beside_program ||
      stat(beside_program, &status) != 0 || !S_ISDIR(status.st_mode))
    return locale_directory;
  return beside_program;
}
