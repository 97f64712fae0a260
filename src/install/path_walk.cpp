// Whether looking a name up, one component at a time, meets a given symbolic link on the way.
#include "path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "kitbox/fd_util.h"
#include "kitbox/unique_fd.h"

namespace {

// The directory a lookup stands in: the working directory, or one it opened.
class lookup_directory {
 public:
  int fd() const { return opened_ ? opened_.get() : AT_FDCWD; }
  // Moves to name relative to the current directory (or to the root for "/"); false when it
  // cannot be opened as a directory without following a link.
  bool enter(const char *name) {
    int next = openat_nonstd(fd(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    opened_.reset(next);
    return true;
  }

 private:
  kitbox::unique_fd opened_;
};

// The kernel's limit on links followed in one lookup.
constexpr int most_links = 40;

// What is still to be looked up; a link's target takes the place of the link.
using pending_name = char[PATH_MAX];

// Copies the next component at or after *position of pending into component, and moves
// *position to its end; *rest is what follows it, without the separating slashes. False when
// nothing is left, or the component is longer than any name.
bool next_component(const pending_name &pending, std::size_t *position, char (&component)[NAME_MAX + 1],
                    const char **rest) {
  std::size_t start = *position;
  while (pending[start] == '/') start++;
  if (pending[start] == '\0') return false;
  std::size_t end = start;
  while (pending[end] != '\0' && pending[end] != '/') end++;
  if (end - start > NAME_MAX) return false;
  std::memcpy(component, pending + start, end - start);
  component[end - start] = '\0';
  *rest = pending + end;
  while (**rest == '/') ++*rest;
  *position = end;
  return true;
}

// Puts the target of the symbolic link component (in dirfd) in place of everything up to rest
// in pending. False when it cannot be read or the name would grow too long.
bool replace_by_target(int dirfd, const char *component, pending_name &pending, const char *rest) {
  char target[PATH_MAX];
  ssize_t target_length = readlinkat(dirfd, component, target, sizeof target);
  if (target_length <= 0 || static_cast<std::size_t>(target_length) >= sizeof target) return false;
  bool last = *rest == '\0';
  std::size_t rest_length = std::strlen(rest);
  std::size_t joined = static_cast<std::size_t>(target_length) + (last ? 0 : 1 + rest_length);
  if (joined >= sizeof pending) return false;
  // The rest moves behind the target; it may overlap the target's place in pending.
  std::memmove(pending + target_length + 1, rest, last ? 0 : rest_length + 1);
  std::memcpy(pending, target, static_cast<std::size_t>(target_length));
  pending[target_length] = last ? '\0' : '/';
  return true;
}

}  // namespace

bool lookup_meets_link(const char *name, const struct stat &link) {
  pending_name pending;
  std::size_t length = std::strlen(name);
  if (length >= sizeof pending) return false;
  std::memcpy(pending, name, length + 1);
  lookup_directory directory;
  if (pending[0] == '/' && !directory.enter("/")) return false;
  std::size_t position = 0;
  char component[NAME_MAX + 1];
  const char *rest;
  for (int links = 0; next_component(pending, &position, component, &rest);) {
    if (std::strcmp(component, ".") == 0) continue;
    if (std::strcmp(component, "..") == 0) {
      if (!directory.enter("..")) return false;
      continue;
    }
    struct stat status;
    if (fstatat(directory.fd(), component, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(status.st_mode)) {
      if (status.st_dev == link.st_dev && status.st_ino == link.st_ino) return true;
      if (++links > most_links || !replace_by_target(directory.fd(), component, pending, rest)) return false;
      position = 0;
      if (pending[0] == '/' && !directory.enter("/")) return false;
      continue;
    }
    if (*rest == '\0' || !S_ISDIR(status.st_mode) || !directory.enter(component)) return false;
  }
  return false;
}
