// Saving the working directory before changing into others, and getting back to it; when the
// working directory cannot be opened, the work is done in a child process instead.
#pragma once

#include <sys/types.h>

struct savewd {
  enum state_kind : int {
    initial = 0,
    fd_saved = 1,       // saved, not yet left
    fd_post_chdir = 2,  // saved and left
    forking = 3,
    error_state = 4,
    final_state = 5,
  };
  int state;
  union {
    int fd;       // fd_saved, fd_post_chdir
    int errnum;   // error_state
    pid_t child;  // forking: -1 before the fork, 0 in the child, the child's id in the parent
  } val;
};

inline void savewd_init(savewd *wd) {
  wd->state = savewd::initial;
  wd->val.child = 0;
}

// The saver's error number: the stored one in the error state, else 0.
inline int savewd_errno(const savewd *wd) { return wd->state == savewd::error_state ? wd->val.errnum : 0; }

enum savewd_chdir_option : int {
  savewd_chdir_nofollow = 1,       // do not follow a final symbolic link
  savewd_chdir_skip_readable = 2,  // when the directory could be opened, do not change into it
};

// Changes into dir, saving the working directory first. open_result, when given, receives the
// descriptor of dir (or -1) and the errno of that open; the caller closes the descriptor.
// 0 changed, -1 failed (errno), -2 in the parent after the work went to a child.
int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2]);

// Back to the saved directory. 0, -1 (errno), or in the parent after a fork the child's exit
// status; in the child the process ends with _exit(status).
int savewd_restore(savewd *wd, int status);

// Releases the saved directory; the saver is final afterwards.
void savewd_finish(savewd *wd);
