// Diagnostics of the configuration library: each message carries a kind (debug facility bits or a
// severity) and goes to standard error and/or the system log; signals toggle debugging at run time.
#pragma once

#include <cstdarg>

enum log_kind : int {
  log_kind_general = 1,
  log_kind_call = 2,
  log_kind_auth = 4,
  log_kind_parse = 64,
  log_kind_all_debug = 255,
  log_kind_fatal = 256,
  log_kind_error = 512,
  log_kind_warning = 1024,
  log_kind_notice = 2048,
};

// A message of the fatal kind is routed as an error would be; ending the process is log_fatal's.
void log_message(int kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_vmessage(int kind, const char *format, va_list arguments) __attribute__((format(printf, 2, 0)));
void log_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Log a fatal message, then exit with status 1. Programs only: they live in log_fatal.cpp, which
// the plug-in does not carry.
[[noreturn]] void log_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void log_fatal_errno(int error, const char *format, ...) __attribute__((format(printf, 2, 3)));

void log_open(const char *program_name);
void log_to_stderr(int on);
void log_to_syslog(int on);
void log_set_mask(int bits, int on);
bool log_is_enabled(int bits);
void log_set_facility(const char *name, int on);
void log_facilities_from_conf(const char *section);
void log_toggle(int signal_number);

// Where system-log lines go; vsyslog unless a test captures them.
using log_system_writer = void (*)(int priority, const char *format, va_list arguments);
void log_set_system_writer(log_system_writer writer);
