// Ancestors are made and entered one at a time, so that every mkdir works on a single
// component and a component replaced by a symbolic link after we made it is never followed.
#include "kitbox/mkancesdirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kitbox/acl_mode.h"
#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"
#include "kitbox/xalloc.h"

namespace {

constexpr mode_t ancestor_mode = 0755;

// mkdir gives a directory whose parent has a default ACL the permissions of that ACL, not the
// mode asked for; setting the mode through the ACL makes it exact. Closes fd.
bool give_exact_mode(int fd) {
  int result = apply_mode_acl(".", fd, S_IFDIR | ancestor_mode);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return result == 0;
}

}  // namespace

void announce_directory(const char *name) {
  printf("%s: ", program_invocation_name);
  printf(_("creating directory %s"), quote_file(name));
  putchar('\n');
}

long make_ancestor_dirs(char *file, savewd *wd, bool verbose) {
  char *component = file;
  char *component_end = nullptr;
  bool made_here = false;

  // c is the current character, *p the one after it.
  char *p = file;
  for (char c; (c = *p++);) {
    if (*p == '/') {
      if (c != '/') component_end = p;
      continue;
    }
    if (c != '/' || *p == '\0' || !component_end) continue;

    long length = component_end - component;
    if (!(length == 1 && component[0] == '.')) {
      int mkdir_errno = 0;
      *component_end = '\0';
      if (length == 2 && component[0] == '.' && component[1] == '.') {
        made_here = false;
      } else if (mkdir(component, ancestor_mode) == 0) {
        made_here = true;
        if (verbose) announce_directory(file);
      } else {
        mkdir_errno = errno;
      }
      int opened[2] = {-1, 0};
      int chdir_result =
          savewd_chdir(wd, component, made_here ? savewd_chdir_nofollow : 0, made_here ? opened : nullptr);
      *component_end = '/';
      if (chdir_result != 0) {
        if (opened[0] >= 0) close(opened[0]);
        if (mkdir_errno != 0 && errno == ENOENT) errno = mkdir_errno;
        return chdir_result;
      }
      if (opened[0] >= 0 && !give_exact_mode(opened[0])) return -1;
    }
    component = p;
  }
  return component - file;
}

bool make_parents_keeping_wd(const char *dst, bool verbose) {
  savewd wd;
  savewd_init(&wd);
  char *name = xstrdup(dst);
  int status = EXIT_SUCCESS;
  if (make_ancestor_dirs(name, &wd, verbose) == -1) {
    error(0, errno, _("cannot create directory %s"), quote_file(dst));
    status = EXIT_FAILURE;
  }
  free(name);

  int restored = savewd_restore(&wd, status);
  int restore_errno = errno;
  savewd_finish(&wd);
  if (restored > 0) return false;
  if (restored < 0 && status == EXIT_SUCCESS) {
    error(0, restore_errno, _("cannot create directory %s"), quote_file(dst));
    return false;
  }
  return status == EXIT_SUCCESS;
}
