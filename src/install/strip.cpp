// Running the strip program on the staged file inside its private directory, and waiting for it
// with the interrupting signals kept from cutting the two apart.
#include "strip.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"
#include "install/file_name.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"
#include "install/staging.h"
#include "kitbox/unique_malloc.h"

extern char **environ;

namespace {

// vfork keeps the spawn cheap in a large process; the child gets the signal mask the installer
// had before it blocked the interrupting signals for the spawn. Without the attributes the spawn
// still works.
bool prepare_attributes(posix_spawnattr_t *attributes, const sigset_t &child_mask) {
  if (posix_spawnattr_init(attributes) != 0) return false;
  if (posix_spawnattr_setflags(attributes, POSIX_SPAWN_USEVFORK | POSIX_SPAWN_SETSIGMASK) != 0 ||
      posix_spawnattr_setsigmask(attributes, &child_mask) != 0) {
    posix_spawnattr_destroy(attributes);
    return false;
  }
  return true;
}

// Waits for pid to end without collecting it, so that its number cannot go to another process
// while a signal handler may still kill it; then collects it. The status, or -1 with errno.
int wait_for(pid_t pid, int *status) {
  siginfo_t info;
  int waited;
  while ((waited = waitid(P_PID, pid, &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  sigset_t interrupting, previous;
  interrupting_signals(&interrupting);
  sigprocmask(SIG_BLOCK, &interrupting, &previous);
  guard_child(0);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (waited != 0) {
    errno = wait_errno;
    return -1;
  }
  return waitpid(pid, status, 0) < 0 ? -1 : 0;
}

// Runs program, which messages and the program itself know as strip_command.
bool spawn_and_wait(const char *program, const char *strip_command, char *argument, int directory_fd,
                    mode_t umask_wanted) {
  char *argv[] = {const_cast<char *>(strip_command), argument, nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) report_out_of_memory();
  if (posix_spawn_file_actions_addfchdir_np(&actions, directory_fd) != 0) report_out_of_memory();

  // Between the spawn and the record of the child no signal may end the installer, or the
  // program would go on working alone.
  sigset_t interrupting, previous;
  interrupting_signals(&interrupting);
  sigprocmask(SIG_BLOCK, &interrupting, &previous);
  posix_spawnattr_t attributes;
  bool have_attributes = prepare_attributes(&attributes, previous);
  // The program makes its own files as the caller would, not with the installer's mask of 0.
  mode_t own_umask = umask(umask_wanted);
  pid_t pid;
  int spawn_error =
      posix_spawnp(&pid, program, &actions, have_attributes ? &attributes : nullptr, argv, environ);
  umask(own_umask);
  if (spawn_error == 0) guard_child(pid);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (have_attributes) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);

  if (spawn_error != 0) {
    if (std::strcmp(strip_command, "strip") == 0)
      error(0, spawn_error, _("cannot run %s"), quote_file(strip_command));
    else
      error(0, spawn_error, _("cannot run strip program %s"), quote_file(strip_command));
    return false;
  }
  int status;
  if (wait_for(pid, &status) != 0) {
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

bool run_strip(const char *strip_command, int directory_fd, const char *name, mode_t umask) {
  kitbox::unique_malloc<char> argument(join_file_name(".", name, nullptr));
  // The program starts in another directory: a name relative to this one is made whole first.
  kitbox::unique_malloc<char> program;
  if (strip_command[0] != '/' && std::strchr(strip_command, '/') != nullptr) {
    if (kitbox::unique_malloc<char> here(getcwd(nullptr, 0)); here)
      program.reset(join_file_name(here.get(), strip_command, nullptr));
  }
  return spawn_and_wait(program ? program.get() : strip_command, strip_command, argument.get(), directory_fd,
                        umask);
}
