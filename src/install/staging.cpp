// Staging a new file under a name of its own, and removing that name on an interrupting signal.
#include "install/staging.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "kitbox/fd_util.h"
#include "install/file_name.h"
#include "kitbox/path_descriptor.h"
#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"
#include "kitbox/xalloc.h"

namespace {

// What a signal handler deals with; written only while no signal handler can be running it.
const staging *volatile guarded = nullptr;
volatile on_signal guarded_action = on_signal::remove;
const char *volatile guarded_destination = nullptr;
volatile pid_t guarded_child = 0;

void forget(staging *place) {
  if (place->in_private_directory()) {
    if (place->holder_fd >= 0) close(place->holder_fd);
    free(place->file);
  }
  free(place->entry);
  *place = staging{};
}

// Removes every entry of the directory open as fd but keep (when not null), and the entries of
// its subdirectories down to a few levels, with nothing but system calls, so that a signal
// handler may call it: whatever a program left in a private directory goes with it.
void remove_entries(int fd, const char *keep, int depth = 0) {
  constexpr int deepest = 8;
  alignas(struct dirent64) char buffer[2048];
  for (bool removed = true; removed;) {
    removed = false;
    if (lseek(fd, 0, SEEK_SET) != 0) return;
    ssize_t length;
    while ((length = getdents64(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < length;) {
        const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
        offset += entry->d_reclen;
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || (keep != nullptr && strcmp(name, keep) == 0))
          continue;
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR && errno != EPERM) continue;
        if (kitbox::unique_fd sub(
                depth < deepest ? openat_nonstd(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
            sub)
          remove_entries(sub.get(), nullptr, depth + 1);
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

// Removes the staged file, or the private directory with everything in it. Safe in a signal
// handler.
void remove_area(const staging *place) {
  if (place->in_private_directory()) {
    if (place->holder_fd >= 0) remove_entries(place->holder_fd, nullptr);
    unlinkat(place->dirfd, place->entry, AT_REMOVEDIR);
  } else if (place->file != nullptr) {
    unlinkat(place->holder_fd, place->file, 0);
  }
}

// Renames the staged file to the destination's name unless that name is taken. Safe in a
// signal handler.
bool move_into_free_name(const staging *place, const char *drel) {
  if (renameat2(place->holder_fd, place->file, place->dirfd, drel, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat status;
  if (fstatat(place->dirfd, drel, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return errno == ENOENT && renameat(place->holder_fd, place->file, place->dirfd, drel) == 0;
}

extern "C" void remove_staging_and_end(int signal_number) {
  int saved_errno = errno;
  if (pid_t child = guarded_child; child > 0) {
    // The program must not go on working in the area once it is removed.
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (const staging *place = guarded; place != nullptr) {
    struct stat status;
    switch (guarded_action) {
      case on_signal::remove:
        remove_area(place);
        break;
      case on_signal::exchange_back:
        // Where the old file cannot be put back, it stays under the staged name rather than
        // being removed; where it already went to its backup name, the area is empty.
        if (renameat2(place->holder_fd, place->file, place->dirfd, guarded_destination, RENAME_EXCHANGE) == 0 ||
            (fstatat(place->holder_fd, place->file, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
          remove_area(place);
        break;
      case on_signal::put_in_place:
        // The new file is complete; where the name holds a file again (or the new file is
        // there already), the staged name is not needed.
        if (move_into_free_name(place, guarded_destination)) {
          if (place->in_private_directory()) unlinkat(place->dirfd, place->entry, AT_REMOVEDIR);
        } else if (errno == EEXIST || errno == ENOENT) {
          remove_area(place);
        }
        break;
    }
  }
  errno = saved_errno;
  // The handler was reset on entry, so the signal now ends the process as it would have.
  raise(signal_number);
}

// Links the file behind fd under name: by the descriptor itself where this process may (it takes
// a capability, and spares the lookup of the /proc entry), else through that entry. 0, or -1
// with errno.
int link_descriptor(int fd, int dirfd, const char *name) {
  static bool by_descriptor = true;
  if (by_descriptor) {
    if (linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
    // Refused for want of the capability, the kernel says ENOENT.
    if (errno != ENOENT) return -1;
  }
  int linked = linkat(AT_FDCWD, descriptor_name(fd).text, dirfd, name, AT_SYMLINK_FOLLOW);
  if (linked == 0) by_descriptor = false;
  return linked;
}

// Whether this process has the capability that linking a descriptor itself takes.
bool may_link_descriptors() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0;
}

// Whether the directory open as fd holds nothing but "." and "..". The buffer takes both and
// at least one more entry of the longest name.
bool is_empty_directory(int fd) {
  alignas(struct dirent64) char buffer[1024];
  ssize_t length = getdents64(fd, buffer, sizeof buffer);
  if (length < 0) return false;
  for (ssize_t offset = 0; offset < length;) {
    const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
    offset += entry->d_reclen;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

// Opens the directory just made at name. Another writer of dirfd may have renamed it and put
// another there, even one of this process's owner with no access for others: only an empty one
// can be the new directory. -1 with errno, EEXIST when the name leads elsewhere.
int open_made_directory(int dirfd, const char *name) {
  kitbox::unique_fd fd(openat_nonstd(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return -1;
  struct stat status;
  if (fd && fstat(fd.get(), &status) == 0 && status.st_uid == geteuid() && (status.st_mode & 077) == 0 &&
      is_empty_directory(fd.get()))
    return fd.release();
  errno = EEXIST;
  return -1;
}

}  // namespace

char *fresh_name_next_to(const char *relname) {
  static constexpr char prefix[] = ".install-";
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t random_length = 10;
  static std::uint64_t state;
  if (state == 0 && getrandom(&state, sizeof state, GRND_NONBLOCK) != sizeof state)
    state = static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(time(nullptr));
  state |= 1;

  std::string_view directory = directory_prefix(relname);
  char *name = static_cast<char *>(xmalloc(directory.size() + sizeof prefix + random_length));
  memcpy(name, directory.data(), directory.size());
  memcpy(name + directory.size(), prefix, sizeof prefix - 1);
  char *random_part = name + directory.size() + sizeof prefix - 1;
  for (std::size_t i = 0; i < random_length; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    random_part[i] = letters[state % (sizeof letters - 1)];
  }
  random_part[random_length] = '\0';
  return name;
}

void stage_next_to(staging *place, int dirfd, const char *relname) {
  // The old name is freed only once a signal handler can no longer see it.
  char *previous = place->entry;
  place->dirfd = place->holder_fd = dirfd;
  place->entry = place->file = fresh_name_next_to(relname);
  free(previous);
}

bool stage_in_private_directory(staging *place, int dirfd, const char *relname) {
  int fd;
  for (int attempt = 0;; attempt++) {
    stage_next_to(place, dirfd, relname);
    place->holder_fd = -1;
    place->file = nullptr;
    place->private_directory = true;
    // Guarded from before the directory exists, so that no signal can leave it behind.
    guard_staging(place);
    fd = mkdirat(dirfd, place->entry, 0700) == 0 ? open_made_directory(dirfd, place->entry) : -1;
    if (fd >= 0) break;
    int made_errno = errno;
    // A name that was taken, or a directory that was swapped, is someone else's.
    guard_staging(nullptr);
    if (made_errno != EEXIST || attempt == 100) {
      forget(place);
      errno = made_errno;
      return false;
    }
    place->private_directory = false;
  }
  place->file = text_copy(base_name(relname));
  place->holder_fd = fd;
  return true;
}

void guard_staging(const staging *place, on_signal action, const char *drel) {
  // The handler sees the action and the name before the area, and loses the area first.
  guarded = nullptr;
  guarded_action = action;
  guarded_destination = drel;
  guarded = place;
}

void guard_child(pid_t pid) { guarded_child = pid; }

void interrupting_signals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

void remove_staging_on_signals() {
  static constexpr int interrupting[] = {SIGHUP, SIGINT, SIGTERM};
  struct sigaction action = {};
  action.sa_handler = remove_staging_and_end;
  // Reset on entry and not blocked, so that raising it again ends the process at once.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int signal_number : interrupting) {
    sigfillset(&action.sa_mask);
    sigdelset(&action.sa_mask, signal_number);
    struct sigaction previous;
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      sigaction(signal_number, &action, nullptr);
  }
}

bool unstage(staging *place) {
  guard_staging(nullptr);
  bool removed = place->file == nullptr || unlinkat(place->holder_fd, place->file, 0) == 0 || errno == ENOENT;
  int unlink_errno = errno;
  if (place->in_private_directory()) {
    // With whatever a program made in it.
    remove_entries(place->holder_fd, nullptr);
    unlinkat(place->dirfd, place->entry, AT_REMOVEDIR);
  }
  forget(place);
  errno = unlink_errno;
  return removed;
}

void end_staging(staging *place) {
  guard_staging(nullptr);
  if (place->in_private_directory()) unlinkat(place->dirfd, place->entry, AT_REMOVEDIR);
  forget(place);
}

void remove_other_files(const staging *place) { remove_entries(place->holder_fd, place->file); }

bool describe_new_file(int fd, int dirfd, bool plain_name, mode_t perms, struct stat *known) {
  // The first file made in dirfd itself is asked for its device and block size, and the later
  // ones share them. They decide no more than the buffer's size and whether a clone is tried.
  static struct {
    bool known;
    int dirfd;
    struct stat status;
  } first;
  if (plain_name && first.known && first.dirfd == dirfd) {
    *known = {};
    known->st_dev = first.status.st_dev;
    known->st_blksize = first.status.st_blksize;
    known->st_mode = S_IFREG | perms;
    return true;
  }
  if (fstat(fd, known) != 0) return false;
  if (plain_name) first = {true, dirfd, *known};
  return true;
}

bool stage_unnamed(staging *place, int dirfd, const char *relname, mode_t perms, kitbox::unique_fd *fd,
                   struct stat *known) {
  // Linking it later takes the capability to link a descriptor itself, or its /proc entry:
  // asked once.
  static int linkable = -1;
  if (linkable < 0) linkable = may_link_descriptors() || access("/proc/self/fd", X_OK) == 0;
  if (!linkable) return false;
  std::string_view directory = directory_prefix(relname);
  kitbox::unique_malloc<char> directory_name(directory.empty() ? nullptr : text_copy(directory));
  kitbox::unique_fd made(openat_nonstd(dirfd, directory_name ? directory_name.get() : ".",
                                       O_WRONLY | O_TMPFILE | O_CLOEXEC, perms));
  if (!made || !describe_new_file(made.get(), dirfd, directory.empty(), perms, known)) return false;
  *fd = std::move(made);
  *place = staging{};
  place->dirfd = place->holder_fd = dirfd;
  return true;
}

int link_unnamed(staging *place, int fd, const char *relname, const char *drel) {
  if (link_descriptor(fd, place->dirfd, drel) == 0) return 1;
  for (int attempt = 0; errno == EEXIST && attempt < 100; attempt++) {
    stage_next_to(place, place->dirfd, relname);
    // Guarded from before the name exists.
    guard_staging(place);
    if (link_descriptor(fd, place->dirfd, place->entry) == 0) return 0;
    guard_staging(nullptr);
  }
  int link_errno = errno;
  forget(place);
  errno = link_errno;
  return -1;
}
