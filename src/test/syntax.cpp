// Diagnostics that end an evaluation.
#include "test/syntax.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "arguments.h"
#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"

void (*evaluation_failure_handler)() = nullptr;

namespace {

constexpr int syntax_error_status = 2;

// A handler that returned would fall through to the exit, so control does not come back to the
// caller either way.
[[noreturn]] void end_evaluation() {
  if (evaluation_failure_handler != nullptr) evaluation_failure_handler();
  std::exit(syntax_error_status);
}

}  // namespace

void fail_syntax(const char *format, ...) {
  // The message is formatted here because error() takes no argument list.
  va_list operands;
  va_start(operands, format);
  char *message = nullptr;
  int length = vasprintf(&message, format, operands);
  va_end(operands);
  // After a failed vasprintf the message pointer has no defined value, so the length is checked
  // before the pointer is used.
  if (length < 0) report_out_of_memory();
  // The finished text goes through "%s" because a quoted word may itself contain percent signs.
  error(0, 0, "%s", message);
  std::free(message);
  end_evaluation();
}

void fail_out_of_stack() {
  error(0, 0, "%s", portkit_("memory exhausted"));
  end_evaluation();
}

void fail_missing_argument() {
  fail_syntax(_("missing argument after %s"), quote_locale(arguments.vector[arguments.count - 1]));
}
