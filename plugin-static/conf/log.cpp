// Routing of the configuration library's messages to standard error and the system log, and the
// signal toggles that widen or switch off debug output of a running process. Nothing here ends the
// process: this is linked into the plug-in, and a plug-in must never end the daemon that loaded it
// (log_fatal.cpp, which programs link, does).
#include "xlator/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "xlator/conf.h"

namespace {

// The signal handler changes these while the main flow reads them, hence sig_atomic_t.
volatile sig_atomic_t to_stderr = 1;
// With both outputs on, a debug message goes to standard error alone, while errors, warnings and
// notices go to both.
volatile sig_atomic_t to_syslog = 1;
// Master switch for debug output, separate from the mask, so that switching off with SIGUSR2 keeps
// the chosen facilities for the next switch on.
volatile sig_atomic_t debugging = 0;
volatile sig_atomic_t facility_mask = 0;
char program_name[256];

log_system_writer system_writer = vsyslog;

struct facility {
  const char *name;
  int bits;
};
constexpr facility facilities[] = {
    {"0", 0},
    {"general", log_kind_general},
    {"call", log_kind_call},
    {"auth", log_kind_auth},
    {"parse", log_kind_parse},
    {"all", log_kind_all_debug},
    {"1", log_kind_all_debug},
};

// Debug kinds lie in the low byte and severities above it: 64 & 0xff00 is 0, whereas 512 & 0xff00
// is 512. A kind that mixes both counts as a severity and so bypasses the mask.
bool is_debug_kind(int kind) { return (kind & 0xff00) == 0; }

bool debug_shown(int kind) { return debugging && (facility_mask & kind) != 0; }

int syslog_priority(int kind) {
  switch (kind) {
    case log_kind_fatal:
    case log_kind_error:
      return LOG_ERR;
    case log_kind_warning:
      return LOG_WARNING;
    case log_kind_notice:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

// One write per message, so that lines of concurrent processes do not interleave.
void write_stderr_line(const char *format, va_list arguments) {
  char small[512];
  int prefix = snprintf(small, sizeof small, "%s: ", program_name);
  va_list copy;
  va_copy(copy, arguments);
  // Formats from a copy because the list may be needed again: a first pass that does not fit still
  // returns the full length, which sizes the second.
  int body = vsnprintf(small + prefix, sizeof small - prefix, format, copy);
  va_end(copy);
  if (body < 0) return;
  // The extra one is the place of the terminating NUL, later overwritten by the line feed, since
  // write needs no NUL. With prefix 5 and body 506 the total is 512 and the stack buffer just
  // fits; one more character goes to malloc.
  size_t total = static_cast<size_t>(prefix) + static_cast<size_t>(body) + 1;
  char *line = small;
  if (total > sizeof small) {
    line = static_cast<char *>(malloc(total + 1));
    if (line == nullptr) return;
    memcpy(line, small, prefix);
    va_copy(copy, arguments);
    vsnprintf(line + prefix, total - prefix, format, copy);
    va_end(copy);
  }
  line[total - 1] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, total);
  (void)ignored;
  if (line != small) free(line);
}

void route(int kind, const char *format, va_list arguments) {
  if (is_debug_kind(kind)) {
    if (!debug_shown(kind)) return;
    if (to_stderr)
      write_stderr_line(format, arguments);
    else if (to_syslog)
      system_writer(LOG_INFO, format, arguments);
    return;
  }
  if (to_stderr) write_stderr_line(format, arguments);
  int priority = syslog_priority(kind);
  if (to_syslog && (priority != LOG_INFO || !to_stderr)) {
    va_list copy;
    va_copy(copy, arguments);
    system_writer(priority, format, copy);
    va_end(copy);
  }
}

// Signal context: no stdio, no syslog; a fixed-size line written with write(2).
void announce_from_signal(const char *text, int level, bool with_level) {
  if (!debug_shown(log_kind_general) || !to_stderr) return;
  char line[320];
  size_t used = 0;
  auto put = [&](const char *piece) {
    // Leaves the last byte of the buffer free for the line feed, so a long text is cut instead of
    // overrunning.
    for (; *piece != '\0' && used < sizeof line - 1; ++piece) line[used++] = *piece;
  };
  put(program_name);
  put(": ");
  put(text);
  if (with_level) {
    char digits[12];
    int n = 0;
    // Negating as unsigned keeps INT_MIN defined. Digits come out lowest first and are copied back
    // in reverse; ten digits and a sign fit in the 12 bytes.
    unsigned magnitude = level < 0 ? 0u - static_cast<unsigned>(level) : static_cast<unsigned>(level);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (level < 0) digits[n++] = '-';
    put(" ");
    while (n > 0 && used < sizeof line - 1) line[used++] = digits[--n];
  }
  line[used++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, used);
  (void)ignored;
}

}  // namespace

void log_message(int kind, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  route(kind, format, arguments);
  va_end(arguments);
}

void log_warning(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  route(log_kind_warning, format, arguments);
  va_end(arguments);
}

void log_vmessage(int kind, const char *format, va_list arguments) { route(kind, format, arguments); }

void log_open(const char *name) {
  // openlog keeps the pointer rather than a copy, so name must stay valid while the system log is
  // used; program_name holds its own copy.
  openlog(name, LOG_PID, LOG_DAEMON);
  snprintf(program_name, sizeof program_name, "%s", name);
  struct sigaction action {};
  action.sa_handler = log_toggle;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
}

void log_to_stderr(int on) { to_stderr = on != 0; }
void log_to_syslog(int on) { to_syslog = on != 0; }

void log_set_mask(int bits, int on) {
  if (on) {
    debugging = 1;
    facility_mask = facility_mask | bits;
  } else {
    // debugging stays set even when the last bit goes; an empty mask already hides every debug
    // message.
    facility_mask = facility_mask & ~bits;
  }
}

bool log_is_enabled(int bits) { return debugging && (facility_mask & bits) != 0; }

void log_set_facility(const char *name, int on) {
  for (const facility &entry : facilities) {
    if (strcasecmp(entry.name, name) == 0) {
      if (entry.bits != 0) log_set_mask(entry.bits, on);
      return;
    }
  }
  log_warning("Invalid debug facility: %s\n", name);
}

void log_facilities_from_conf(const char *section) {
  conf_list *names = conf_get_list(section, "debug");
  if (names == nullptr) return;
  for (conf_list_node *node = names->first; node != nullptr; node = node->next)
    log_set_facility(node->field, 1);
  conf_free_list(names);
}

void log_toggle(int signal_number) {
  // A handler may run between a failed call and the interrupted code's look at errno, and write
  // can change it.
  int saved_errno = errno;
  if (signal_number == SIGUSR1) {
    int mask = facility_mask;
    if ((mask & 0xff) == 0) {
      facility_mask = mask | 1;
      announce_from_signal("turned on logging level", -1, true);
    } else if (!debugging) {
      announce_from_signal("turned on logging", 0, false);
      debugging = 1;
    } else {
      // Each signal copies the set bits one place up and adds general. Mask 1 gives added 2 and a
      // new mask of 3; mask 5 gives added 10 and a new mask of 15. New bits are announced as bit
      // minus 1, so general is level -1.
      int added = (((mask << 1) & 0x1fe) | 1) & ~mask;
      facility_mask = mask | added;
      for (int bit = 0; bit < 9; ++bit)
        if (added & (1 << bit)) announce_from_signal("turned on logging level", bit - 1, true);
    }
  } else {
    // Announced before debugging is cleared, since announce_from_signal prints nothing once it is
    // 0.
    announce_from_signal("turned off logging", 0, false);
    debugging = 0;
  }
  errno = saved_errno;
}

void log_set_system_writer(log_system_writer writer) { system_writer = writer != nullptr ? writer : vsyslog; }
