#include "timestamps.h"

#include <fcntl.h>

#include <cerrno>

#include "error.h"
#include "i18n.h"
#include "quote.h"

bool apply_timestamps(const struct stat &source, const char *to_name, int dirfd, const char *relname) {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (utimensat(dirfd, relname, times, 0) != 0) {
    error(0, errno, _("cannot set timestamps for %s"), quote_file(to_name));
    return false;
  }
  return true;
}
