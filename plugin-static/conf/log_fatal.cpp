// The fatal end of the logging: the message, then exit with status 1. Kept apart from log.cpp so
// that the plug-in, which a daemon loads, carries no way to end that daemon; programs that want a
// fatal path link this.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "xlator/log.h"

void log_fatal(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_vmessage(log_kind_fatal, format, arguments);
  va_end(arguments);
  exit(1);
}

void log_fatal_errno(int error, const char *format, ...) {
  errno = error;
  va_list arguments;
  va_start(arguments, format);
  log_vmessage(log_kind_fatal, format, arguments);
  va_end(arguments);
  exit(1);
}
