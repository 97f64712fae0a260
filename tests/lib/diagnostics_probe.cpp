// A minimal utility for the diagnostics tests: it runs the common start-up sequence and then
// performs the steps named on its command line, so that each case is a real process with its own
// program name, exit path and standard streams.
//
//   probe install|test STEP...
//   STEP: error STATUS ERRNUM TEXT | at-line STATUS ERRNUM FILE|- LINE TEXT | one-per-line |
//         hook | names | count | out TEXT | read N | oom | exit STATUS |
//         errno-after-lookup ERRNUM (prints errno after a first message lookup that began with it)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/start_up.h"

namespace {

void print_hook() { fputs("[hook]", stderr); }

const char *file_or_null(const char *arg) { return strcmp(arg, "-") == 0 ? nullptr : arg; }

int number(const char *arg) { return static_cast<int>(strtol(arg, nullptr, 10)); }

}  // namespace

int main(int argc, char **argv) {
  const bool as_install = argc > 1 && strcmp(argv[1], "install") == 0;
  start_utility(argv[0], as_install ? 1 : 2,
                as_install ? close_streams_at_exit_with_stdin : close_streams_at_exit);
  for (int i = 2; i < argc; ++i) {
    const char *step = argv[i];
    if (strcmp(step, "error") == 0 && i + 3 < argc) {
      error(number(argv[i + 1]), number(argv[i + 2]), "%s", argv[i + 3]);
      i += 3;
    } else if (strcmp(step, "at-line") == 0 && i + 5 < argc) {
      error_at_line(number(argv[i + 1]), number(argv[i + 2]), file_or_null(argv[i + 3]),
                    static_cast<unsigned>(number(argv[i + 4])), "%s", argv[i + 5]);
      i += 5;
    } else if (strcmp(step, "one-per-line") == 0) {
      error_one_per_line = 1;
    } else if (strcmp(step, "hook") == 0) {
      error_print_progname = print_hook;
    } else if (strcmp(step, "names") == 0) {
      printf("%s|%s\n", program_invocation_name, program_invocation_short_name);
    } else if (strcmp(step, "count") == 0) {
      printf("%u\n", error_message_count);
    } else if (strcmp(step, "out") == 0 && i + 1 < argc) {
      fputs(argv[++i], stdout);
    } else if (strcmp(step, "read") == 0 && i + 1 < argc) {
      for (int n = number(argv[++i]); n > 0 && getchar() != EOF; --n) {
      }
    } else if (strcmp(step, "errno-after-lookup") == 0 && i + 1 < argc) {
      errno = number(argv[++i]);
      const char *translated = _("memory exhausted");
      printf("%d %s\n", errno, translated);
    } else if (strcmp(step, "oom") == 0) {
      report_out_of_memory();
    } else if (strcmp(step, "exit") == 0 && i + 1 < argc) {
      exit(number(argv[++i]));
    } else {
      fprintf(stderr, "probe: bad step %s\n", step);
      return 99;
    }
  }
  return 0;
}
