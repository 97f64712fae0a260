// The decision of -C: whether installing would change the destination at all, by its status
// first and then byte by byte.
#include "install/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kitbox/error.h"
#include "kitbox/fd_util.h"
#include "kitbox/i18n.h"
#include "install/owner.h"
#include "kitbox/quote.h"
#include "kitbox/unique_fd.h"

namespace {

// Shared by all calls of same_content, so two comparisons must not run at the same time.
char first_block[compare_block_size];
char second_block[compare_block_size];

constexpr mode_t plain_mode_bits = S_IFMT | 0777;

// Set-user-ID, set-group-ID and sticky bits count as special: 04755 leaves 04000 after the mask,
// 0755 leaves nothing.
bool has_special_bits(mode_t mode) { return (mode & ~plain_mode_bits) != 0; }

// The id a file is expected to carry: the wanted one, or the caller's own.
bool expected_id(std::uint32_t wanted, unsigned (*own_id)(), std::uint32_t *id) {
  if (wanted != unchanged_id) {
    *id = wanted;
    return true;
  }
  // The largest unsigned value could be an id or a failure; clearing errno first lets the test
  // below tell them apart.
  errno = 0;
  unsigned own = own_id();
  if (own == static_cast<unsigned>(-1) && errno != 0) return false;
  *id = own;
  return true;
}

unsigned real_user_id() { return getuid(); }
unsigned real_group_id() { return getgid(); }

bool same_attributes(const final_attributes &wanted, const struct stat &from, const struct stat &to) {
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
    // A read may deliver less than asked: after 1000 bytes the next one asks for the remaining
    // 3096, so a short block means an end or an error.
    ssize_t n = read(fd, buffer + filled, compare_block_size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // Clears what an earlier call, such as an interrupted read, left in errno; otherwise
      // read_failed would take this end for an error.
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

content_comparison same_content(int fd_a, int fd_b) {
  for (;;) {
    std::size_t n = read_fully(fd_a, first_block);
    if (read_failed(n)) return content_comparison::error_in_a;
    if (n == 0) return content_comparison::same;
    std::size_t m = read_fully(fd_b, second_block);
    if (read_failed(m)) return content_comparison::error_in_b;
    // Lengths are compared first, so memcmp never looks at bytes left from an earlier block. Two
    // equal files of 5000 bytes pass here with 4096, then 904 bytes, and the next empty block ends
    // the loop.
    if (m != n || std::memcmp(first_block, second_block, n) != 0) return content_comparison::different;
  }
}

namespace {

// Opens both files and compares what they hold; *read_errno is the error of a failed read. The
// files are closed again before the caller reports anything. Different when one cannot be opened.
content_comparison compare_files(const char *from_name, const destination &to, int *read_errno) {
  // Either name may lead to something else by now: a FIFO must not hold the comparison up, a
  // device must not become a controlling terminal, and the destination is read only where it
  // was examined, not through a link.
  kitbox::unique_fd to_fd;  // closed after the source, in the order they were opened
  kitbox::unique_fd from_fd(open_nonstd(from_name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!from_fd) return content_comparison::different;
  to_fd.reset(openat_nonstd(to.dirfd, to.relname, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!to_fd) return content_comparison::different;
  content_comparison result = same_content(from_fd.get(), to_fd.get());
  *read_errno = errno;
  return result;
}

}  // namespace

compare_decision copy_needed(const final_attributes &wanted, const char *from_name, const destination &to,
                             file_identity *kept, struct stat *from_status) {
  if (has_special_bits(wanted.mode)) return compare_decision::copy;
  struct stat &from = *from_status, to_status;
  if (stat(from_name, &from) != 0) return compare_decision::copy;
  if (fstatat(to.dirfd, to.relname, &to_status, AT_SYMLINK_NOFOLLOW) != 0) return compare_decision::copy;
  if (!same_attributes(wanted, from, to_status)) return compare_decision::copy;

  int read_errno = 0;
  content_comparison result = compare_files(from_name, to, &read_errno);
  switch (result) {
    case content_comparison::same:
      *kept = file_identity::of(to_status);
      return compare_decision::keep;
    case content_comparison::different:
      return compare_decision::copy;
    case content_comparison::error_in_a:
    case content_comparison::error_in_b:
      // Copying instead would replace the destination with what cannot be read, and taking
      // the error for an end of file would keep it unverified: the operand fails.
      error(0, read_errno, _("error reading %s"),
            quote_file(result == content_comparison::error_in_a ? from_name : to.name));
      return compare_decision::failed;
  }
  return compare_decision::copy;
}
