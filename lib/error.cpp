// error and error_at_line: one diagnostic line on standard error, optionally ending the process.
#include "kitbox/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kitbox/i18n.h"

extern "C" {
void (*error_print_progname)(void) = nullptr;
unsigned int error_message_count = 0;
int error_one_per_line = 0;
}

namespace {

// The pair error_at_line compares against while error_one_per_line is set; the file name is the
// caller's pointer, not a copy, exactly as the caller passed it.
const char *last_file_name = nullptr;
unsigned int last_line = 0;

// With descriptor 1 closed before start, flushing stdout would only fail or, worse, write to
// whatever file later took that descriptor.
void flush_stdout_if_open() {
  if (fcntl(STDOUT_FILENO, F_GETFL) >= 0) fflush_unlocked(stdout);
}

void print_system_text(int errnum) {
  char buffer[1024];
  buffer[0] = '\0';
  const char *text = strerror_r(errnum, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') text = portkit_("Unknown system error");
  fprintf(stderr, ": %s", text);
}

void finish_diagnostic(int status, int errnum, const char *format, va_list args) {
  vfprintf(stderr, format, args);
  ++error_message_count;
  if (errnum != 0) print_system_text(errnum);
  fputc_unlocked('\n', stderr);
  fflush_unlocked(stderr);
  if (status != 0) exit(status);
}

bool repeats_last_report(const char *file_name, unsigned int line) {
  if (line != last_line) return false;
  if (file_name == last_file_name) return true;
  return file_name != nullptr && last_file_name != nullptr && strcmp(file_name, last_file_name) == 0;
}

}  // namespace

extern "C" void error(int status, int errnum, const char *format, ...) {
  flush_stdout_if_open();
  if (error_print_progname != nullptr)
    error_print_progname();
  else
    fprintf(stderr, "%s: ", program_invocation_short_name);
  va_list args;
  va_start(args, format);
  finish_diagnostic(status, errnum, format, args);
  va_end(args);
}

extern "C" void error_at_line(int status, int errnum, const char *file_name, unsigned int line,
                              const char *format, ...) {
  if (error_one_per_line != 0) {
    if (repeats_last_report(file_name, line)) return;
    last_file_name = file_name;
    last_line = line;
  }
  flush_stdout_if_open();
  if (error_print_progname != nullptr)
    error_print_progname();
  else
    fprintf(stderr, "%s:", program_invocation_short_name);
  if (file_name != nullptr)
    fprintf(stderr, "%s:%u: ", file_name, line);
  else
    fputc_unlocked(' ', stderr);
  va_list args;
  va_start(args, format);
  finish_diagnostic(status, errnum, format, args);
  va_end(args);
}
