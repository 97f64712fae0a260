// Diagnostics and exit of the command-line utilities: program name, error lines, the failure
// status of fatal paths and the at-exit closing of the standard streams.
#pragma once

#include <cstdint>

extern "C" {
// Exported from each utility's executable under exactly these names.
extern void (*error_print_progname)(void);
extern unsigned int error_message_count;
extern int error_one_per_line;

// "PROG: MESSAGE[: SYSTEM TEXT]" on standard error; a nonzero status ends the process.
[[gnu::format(printf, 3, 4)]] void error(int status, int errnum, const char *format, ...);
// "PROG:FILE:LINE: MESSAGE[: SYSTEM TEXT]", or "PROG: MESSAGE..." without a file name.
[[gnu::format(printf, 5, 6)]] void error_at_line(int status, int errnum, const char *file_name,
                                                 unsigned int line, const char *format, ...);
}

// Exit status of every fatal path of the support library: 1 in install, 2 in test.
extern int failure_status;

// Derives program_invocation_name and program_invocation_short_name from argv[0].
void init_program_name(const char *argv0);

// "memory exhausted", then exit with failure_status.
[[noreturn]] void report_out_of_memory();

// At-exit handlers: the install variant also closes standard input.
void close_streams_at_exit_with_stdin();
void close_streams_at_exit();
