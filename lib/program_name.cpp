// init_program_name: the full and the short program name, with libtool's wrapper prefix removed.
#include <cerrno>
#include <cstring>

#include "kitbox/error.h"

void init_program_name(const char *argv0) {
  // An empty argument vector leaves nothing to name the program by; an empty name keeps every
  // diagnostic printable.
  if (argv0 == nullptr) argv0 = "";
  const char *slash = strrchr(argv0, '/');
  const char *base = slash != nullptr ? slash + 1 : argv0;
  const char *name = argv0;
  constexpr const char wrapper_dir[] = "/.libs/";
  constexpr std::size_t wrapper_dir_length = sizeof wrapper_dir - 1;
  if (slash != nullptr && static_cast<std::size_t>(base - argv0) >= wrapper_dir_length &&
      strncmp(base - wrapper_dir_length, wrapper_dir, wrapper_dir_length) == 0) {
    name = base;
    if (strncmp(base, "lt-", 3) == 0) {
      base += 3;
      name = base;
    }
  }
  program_invocation_name = const_cast<char *>(name);
  program_invocation_short_name = const_cast<char *>(base);
}
