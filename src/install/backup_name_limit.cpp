// Fitting a backup name into the longest name its directory accepts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "backup_name.h"
#include "install/file_name.h"
#include "kitbox/fd_util.h"
#include "kitbox/unique_fd.h"

namespace {

// The longest base name the directory of the backup accepts, minus one byte of head room;
// asked once per backup.
std::size_t name_limit(backup_buffer &buffer, int dirfd) {
  if (buffer.name_limit != 0) return buffer.name_limit;
  errno = 0;
  long limit;
  if (buffer.directory_fd >= 0) {
    limit = fpathconf(buffer.directory_fd, _PC_NAME_MAX);
  } else {
    // The directory could not be read; ask through a descriptor relative to dirfd, because the
    // buffer's name is relative to it rather than to the working directory.
    char *base = buffer.text.get() + buffer.base_offset;
    char saved[2];
    memcpy(saved, base, sizeof saved);
    strcpy(base, ".");
    kitbox::unique_fd fd(openat_nonstd(dirfd, buffer.text.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    memcpy(base, saved, sizeof saved);
    if (!fd) {
      limit = -1;
    } else {
      errno = 0;
      limit = fpathconf(fd.get(), _PC_NAME_MAX);
    }
  }
  if (errno == 0) limit--;
  // Below -1: the file system reports no limit, so stay within the smallest one POSIX allows.
  // -1 with an error: the limit is unknown, so the name is taken as fitting.
  if (limit < -1)
    buffer.name_limit = 14;
  else if (limit == -1)
    buffer.name_limit = SIZE_MAX;
  else
    buffer.name_limit = std::max(limit, 1L);
  return buffer.name_limit;
}

}  // namespace

bool fit_backup_name(backup_buffer &buffer, int dirfd) {
  char *base = last_component(buffer.text.get());
  std::size_t length = base_length(base);
  if (length <= 14) return true;
  std::size_t limit = name_limit(buffer, dirfd);
  if (length <= limit) return true;
  std::size_t cut = std::min(buffer.base_length, limit - 1);
  base[cut] = '~';
  base[cut + 1] = '\0';
  return false;
}
