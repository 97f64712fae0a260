// The installer's help text (--help) and usage hint.
#pragma once

// Status 0: the help text on standard output. Otherwise only the hint to try --help, on standard
// error. Ends the process with status.
[[noreturn]] void usage(int status);

// A usage error: "PROG: MESSAGE", the hint, status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void usage_error(const char *format, ...);
