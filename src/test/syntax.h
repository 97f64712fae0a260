// Syntax diagnostics of the evaluator: one line on standard error, then the end of the
// evaluation with status 2.
#pragma once

// Called after the diagnostic instead of ending the process when set; it must not return
// (an in-process driver leaves through longjmp). Unset, the process exits with status 2.
extern void (*syntax_failure_handler)();

[[noreturn, gnu::format(printf, 1, 2)]] void fail_syntax(const char *format, ...);

// "missing argument after %s", naming the last word of the command line.
[[noreturn]] void fail_missing_argument();
