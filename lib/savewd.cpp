// The saver remembers the working directory as an open descriptor; when "." cannot be opened
// the caller's directory work moves into a child, so the parent never leaves its directory.
#include "kitbox/savewd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kitbox/fd_util.h"

namespace {

void close_keeping_errno(int fd) {
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
}

// True when this process must do the work; false in the parent after a fork.
bool savewd_save(savewd *wd) {
  switch (wd->state) {
    case savewd::initial: {
      int fd = open_nonstd(".", O_RDONLY);
      if (fd >= 0) {
        wd->state = savewd::fd_saved;
        wd->val.fd = fd;
        return true;
      }
      if (errno != EACCES && errno != ESTALE) {
        wd->state = savewd::error_state;
        wd->val.errnum = errno;
        return true;
      }
      wd->state = savewd::forking;
      wd->val.child = -1;
      [[fallthrough]];
    }
    case savewd::forking:
      if (wd->val.child < 0) {
        // Pending output must be written once, by the parent, not copied into the child.
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
          wd->val.child = 0;
        } else if (child > 0) {
          wd->val.child = child;
        } else {
          wd->state = savewd::error_state;
          wd->val.errnum = errno;
        }
      }
      return wd->state != savewd::forking || wd->val.child == 0;
    case savewd::fd_saved:
    case savewd::fd_post_chdir:
    case savewd::error_state:
    case savewd::final_state:
      return true;
    default:
      abort();
  }
}

// The error the saver keeps, as a failed call.
int fail_with_saved_error(const savewd *wd) {
  errno = wd->val.errnum;
  return -1;
}

// On failure the saved descriptor is of no further use: the saver keeps the error instead.
int return_to_saved_directory(savewd *wd) {
  if (fchdir(wd->val.fd) == 0) {
    wd->state = savewd::fd_saved;
    return 0;
  }
  const int chdir_errno = errno;
  close(wd->val.fd);
  wd->state = savewd::error_state;
  wd->val.errnum = chdir_errno;
  return fail_with_saved_error(wd);
}

[[noreturn]] void end_child(int status) {
  // _exit skips the stdio buffers: what the child announced must still come out, and output it
  // could not write fails its work like any other error.
  if (fflush(stdout) != 0 && status == EXIT_SUCCESS) status = EXIT_FAILURE;
  _exit(status);
}

// The status of the work as the child ended it.
int status_of_work(int child_status) {
  if (WIFSIGNALED(child_status)) {
    raise(WTERMSIG(child_status));
    // Still here (the signal is ignored or caught): the work did not finish.
    return EXIT_FAILURE;
  }
  return WEXITSTATUS(child_status);
}

int wait_for_child(savewd *wd) {
  int child_status;
  while (waitpid(wd->val.child, &child_status, 0) < 0) {
    if (errno != EINTR) {
      // Someone else reaped the child (SIGCHLD ignored): its status is lost, so count the work
      // as failed rather than pretend it succeeded.
      wd->val.child = -1;
      return -1;
    }
  }
  wd->val.child = -1;
  return status_of_work(child_status);
}

// The child ends here with status; the parent waits for it and takes its status.
int finish_forked_work(savewd *wd, int status) {
  if (wd->val.child == 0) end_child(status);
  if (wd->val.child < 0) return 0;
  return wait_for_child(wd);
}

}  // namespace

int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2]) {
  int fd = -1;
  int result = 0;

  if (open_result || (options & savewd_chdir_nofollow)) {
    fd = open_nonstd(dir, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK |
                              ((options & savewd_chdir_nofollow) ? O_NOFOLLOW : 0));
    if (open_result) {
      open_result[0] = fd;
      open_result[1] = errno;
    }
    if (fd < 0 && errno != EACCES) result = -1;
  }

  if (result == 0 && !(fd >= 0 && (options & savewd_chdir_skip_readable))) {
    if (!savewd_save(wd)) {
      // The child does the work; the parent only waits for it in savewd_restore.
      if (fd >= 0) close(fd);
      if (open_result) open_result[0] = -1;
      return -2;
    }
    result = fd < 0 ? chdir(dir) : fchdir(fd);
    if (result == 0) {
      switch (wd->state) {
        case savewd::fd_saved:
          wd->state = savewd::fd_post_chdir;
          break;
        case savewd::fd_post_chdir:
        case savewd::error_state:
        case savewd::final_state:
          break;
        case savewd::forking:
          if (wd->val.child != 0) abort();
          break;
        default:
          abort();
      }
    }
  }

  if (fd >= 0 && !open_result) close_keeping_errno(fd);
  return result;
}

int savewd_restore(savewd *wd, int status) {
  switch (wd->state) {
    case savewd::initial:
    case savewd::fd_saved:
    case savewd::final_state:
      return 0;
    case savewd::fd_post_chdir:
      return return_to_saved_directory(wd);
    case savewd::error_state:
      return fail_with_saved_error(wd);
    case savewd::forking:
      return finish_forked_work(wd, status);
    default:
      abort();
  }
}

void savewd_finish(savewd *wd) {
  switch (wd->state) {
    case savewd::initial:
    case savewd::error_state:
      break;
    case savewd::fd_saved:
    case savewd::fd_post_chdir:
      close(wd->val.fd);
      break;
    case savewd::forking:
      if (wd->val.child >= 0) abort();
      break;
    default:
      abort();
  }
  wd->state = savewd::final_state;
}
