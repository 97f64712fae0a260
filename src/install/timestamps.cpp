#include "timestamps.h"

#include <cerrno>

#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/path_descriptor.h"
#include "kitbox/quote.h"

bool apply_timestamps(const struct stat &source, const char *to_name, int fd) {
  // The order is fixed: access time first, then modification time.
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (change_times_of(fd, times) != 0) {
    error(0, errno, _("cannot set timestamps for %s"), quote_file(to_name));
    return false;
  }
  return true;
}
