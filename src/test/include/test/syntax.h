// Diagnostics that end an evaluation: one line on standard error, then status 2.
#pragma once

// Called after the diagnostic instead of ending the process when set; it must not return
// (an in-process driver leaves through longjmp). Unset, the process exits with status 2.
extern void (*evaluation_failure_handler)();

[[noreturn, gnu::format(printf, 1, 2)]] void fail_syntax(const char *format, ...);

// "memory exhausted" when nesting would overflow the stack, ended the same way.
[[noreturn]] void fail_out_of_stack();

// "missing argument after %s", naming the last word of the command line.
[[noreturn]] void fail_missing_argument();
