#include "strip.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"
#include "file_name.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"

extern char **environ;

namespace {

// vfork keeps the spawn cheap in a large process; without the flag the spawn still works.
bool prepare_attributes(posix_spawnattr_t *attributes) {
  if (posix_spawnattr_init(attributes) != 0) return false;
  if (posix_spawnattr_setflags(attributes, POSIX_SPAWN_USEVFORK) != 0) {
    posix_spawnattr_destroy(attributes);
    return false;
  }
  return true;
}

bool spawn_and_wait(const char *strip_command, char *argument, const posix_spawnattr_t *attributes) {
  char *argv[] = {const_cast<char *>(strip_command), argument, nullptr};
  pid_t pid;
  int spawn_error = posix_spawnp(&pid, strip_command, nullptr, attributes, argv, environ);
  if (spawn_error != 0) {
    if (std::strcmp(strip_command, "strip") == 0)
      error(0, spawn_error, _("cannot run %s"), quote_file(strip_command));
    else
      error(0, spawn_error, _("cannot run strip program %s"), quote_file(strip_command));
    return false;
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    error(0, errno, "%s", _("waiting for strip"));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, "%s", _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

}  // namespace

bool run_strip(const char *strip_command, const char *name) {
  posix_spawnattr_t attributes;
  bool have_attributes = prepare_attributes(&attributes);
  char *joined = nullptr;
  char *argument = const_cast<char *>(name);
  if (name[0] == '-') argument = joined = join_file_name(".", name, nullptr);

  bool stripped = spawn_and_wait(strip_command, argument, have_attributes ? &attributes : nullptr);

  std::free(joined);
  if (have_attributes) posix_spawnattr_destroy(&attributes);
  return stripped;
}
