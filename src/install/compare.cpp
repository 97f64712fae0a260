#include "compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owner.h"

namespace {

char first_block[compare_block_size];
char second_block[compare_block_size];

constexpr mode_t plain_mode_bits = S_IFMT | 0777;

bool has_special_bits(mode_t mode) { return (mode & ~plain_mode_bits) != 0; }

// The id a file is expected to carry: the wanted one, or the caller's own.
bool expected_id(std::uint32_t wanted, unsigned (*own_id)(), std::uint32_t *id) {
  if (wanted != unchanged_id) {
    *id = wanted;
    return true;
  }
  errno = 0;
  unsigned own = own_id();
  if (own == static_cast<unsigned>(-1) && errno != 0) return false;
  *id = own;
  return true;
}

unsigned real_user_id() { return getuid(); }
unsigned real_group_id() { return getgid(); }

bool same_attributes(const final_attributes &wanted, const struct stat &from,
                     const struct stat &to) {
  if (!S_ISREG(from.st_mode) || !S_ISREG(to.st_mode)) return false;
  if (has_special_bits(from.st_mode) || has_special_bits(to.st_mode)) return false;
  if (from.st_size != to.st_size) return false;
  if ((to.st_mode & 07777) != wanted.mode) return false;
  std::uint32_t owner, group;
  if (!expected_id(wanted.owner, real_user_id, &owner) || owner != to.st_uid) return false;
  if (!expected_id(wanted.group, real_group_id, &group) || group != to.st_gid) return false;
  return true;
}

}  // namespace

std::size_t read_fully(int fd, char *buffer) {
  std::size_t filled = 0;
  while (filled < compare_block_size) {
    ssize_t n = read(fd, buffer + filled, compare_block_size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = 0;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

namespace {

// A short block is the end of the file only when no read failed on the way.
bool read_failed(std::size_t n) { return n < compare_block_size && errno != 0; }

}  // namespace

// A read error counts as a difference: taking it for the end of the file would leave an
// unverified destination in place and report success; copying instead reports the error.
bool same_content(int fd_a, int fd_b) {
  for (;;) {
    std::size_t n = read_fully(fd_a, first_block);
    if (read_failed(n)) return false;
    if (n == 0) return true;
    std::size_t m = read_fully(fd_b, second_block);
    if (m != n || read_failed(m)) return false;
    if (std::memcmp(first_block, second_block, n) != 0) return false;
  }
}

bool copy_needed(const final_attributes &wanted, const char *from_name, int dirfd,
                 const char *relname) {
  if (has_special_bits(wanted.mode)) return true;
  struct stat from, to;
  if (stat(from_name, &from) != 0) return true;
  if (fstatat(dirfd, relname, &to, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!same_attributes(wanted, from, to)) return true;

  int from_fd = open(from_name, O_RDONLY | O_CLOEXEC);
  if (from_fd < 0) return true;
  int to_fd = openat(dirfd, relname, O_RDONLY | O_CLOEXEC);
  if (to_fd < 0) {
    close(from_fd);
    return true;
  }
  bool same = same_content(from_fd, to_fd);
  close(from_fd);
  close(to_fd);
  return !same;
}
