// Helpers for the configuration library's in-process tests: what the library writes on standard
// error and to the system log during a call, and the running configuration as dump text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "xlator/conf.h"
#include "xlator/log.h"
#include "testing/process.h"

namespace conf_test {

// System-log lines are written to standard error as "syslog <priority>: <text>", so one capture
// shows both outputs in the order they happened.
inline void syslog_to_stderr(int priority, const char *format, va_list arguments) {
  char *text = nullptr;
  if (vasprintf(&text, format, arguments) < 0) return;
  std::string line = "syslog " + std::to_string(priority) + ": " + text + "\n";
  free(text);
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

inline void syslog_discard(int, const char *, va_list) {}

// Runs fn with descriptor 2 sent to a scratch file; returns what was written there (with the
// system-log lines among them when with_syslog is set).
inline std::string captured_stderr(const std::function<void()> &fn, bool with_syslog = false) {
  char path[] = "/tmp/conf-stderr.XXXXXX";
  int fd = mkstemp(path);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  log_set_system_writer(with_syslog ? syslog_to_stderr : syslog_discard);
  fn();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::string text = kitbox::testing::read_file(path);
  unlink(path);
  return text;
}

inline std::string report() {
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  conf_report(out);
  fclose(out);
  std::string result(text, length);
  free(text);
  return result;
}

inline std::string lookup(const char *section, const char *subsection, const char *tag) {
  const char *value = conf_lookup(section, subsection, tag);
  return value != nullptr ? value : "<absent>";
}

}  // namespace conf_test
