// The expression grammar. For one to four words the count rules decide, so that for example a
// middle binary operator always makes a comparison; longer expressions use the general grammar
// (tightest first: operand forms, "!", "-a", "-o"), which evaluates every operand of a chain.
#include "test/expression.h"

#include <cassert>

#include "arguments.h"
#include "kitbox/i18n.h"
#include "primaries.h"
#include "kitbox/quote.h"
#include "stack_room.h"
#include "test/syntax.h"

namespace {

bool eval_expression();

void advance() { ++arguments.position; }

// Consumes a word that must be followed by another one.
void advance_expecting_more() {
  advance();
  if (arguments.position >= arguments.count) fail_missing_argument();
}

bool is_dash_and_letter(const char *word) { return word[0] == '-' && word[1] != '\0' && word[2] == '\0'; }

std::optional<binary_operator> operator_at(int index) {
  const char *word = argument_at(index);
  return word != nullptr ? binary_operator_code(word) : std::nullopt;
}

// "!" at the cursor, then what inner evaluates.
bool negation_of(bool (*inner)()) {
  advance_expecting_more();
  return !inner();
}

// "(" at the cursor, what inner evaluates, then the ")" that the count rule has already seen.
bool enclosed(bool (*inner)()) {
  advance();
  bool value = inner();
  advance();
  return value;
}

bool eval_one() {
  bool value = *arguments.vector[arguments.position] != '\0';
  advance();
  return value;
}

bool eval_two() {
  if (argument_is(arguments.position, "!")) return negation_of(eval_one);
  if (is_dash_and_letter(arguments.vector[arguments.position])) return eval_unary();
  fail_missing_argument();
}

bool eval_three() {
  int first = arguments.position;
  if (std::optional<binary_operator> code = operator_at(first + 1)) return eval_binary(false, *code);
  if (argument_is(first, "!")) return negation_of(eval_two);
  if (argument_is(first, "(") && argument_is(first + 2, ")")) return enclosed(eval_one);
  if (argument_is(first + 1, "-a") || argument_is(first + 1, "-o")) return eval_expression();
  fail_syntax(_("%s: binary operator expected"), quote_locale(arguments.vector[first + 1]));
}

bool eval_four() {
  int first = arguments.position;
  if (argument_is(first, "!")) return negation_of(eval_three);
  if (argument_is(first, "(") && argument_is(first + 3, ")")) return enclosed(eval_two);
  return eval_expression();
}

// The words of a group that starts at the cursor: up to the next ")", but a group longer than
// four words takes everything that is left and relies on the general grammar to stop.
int group_length() {
  int k = 1;
  while (arguments.position + k < arguments.count && !argument_is(arguments.position + k, ")")) {
    if (k == 4) return arguments_left();
    ++k;
  }
  return k;
}

bool eval_group() {
  if (!stack_room_left()) fail_out_of_stack();
  advance_expecting_more();
  bool value = posixtest(group_length());
  const char *closing = argument_at(arguments.position);
  if (closing == nullptr) fail_syntax(_("%s expected"), quote_locale(")"));
  if (!argument_is(arguments.position, ")"))
    fail_syntax(_("%s expected, found %s"), quote_locale_n(0, ")"), quote_locale_n(1, closing));
  advance();
  return value;
}

bool eval_operand() {
  int current = arguments.position;
  int left = arguments_left();
  if (left >= 4 && argument_is(current, "-l")) {
    if (std::optional<binary_operator> code = operator_at(current + 2)) return eval_binary(true, *code);
  }
  if (left >= 3) {
    if (std::optional<binary_operator> code = operator_at(current + 1)) return eval_binary(false, *code);
  }
  if (is_dash_and_letter(arguments.vector[current])) return eval_unary();
  return eval_one();
}

bool eval_primary() {
  bool negated = false;
  while (argument_is(arguments.position, "!")) {
    negated = !negated;
    advance();
  }
  // Also reached when "-a" or "-o" ends the command line.
  if (arguments.position >= arguments.count) fail_missing_argument();
  bool value = argument_is(arguments.position, "(") ? eval_group() : eval_operand();
  return negated ? !value : value;
}

bool eval_and_chain() {
  bool value = eval_primary();
  while (argument_is(arguments.position, "-a")) {
    advance();
    value = eval_primary() && value;
  }
  return value;
}

bool eval_expression() {
  bool value = eval_and_chain();
  while (argument_is(arguments.position, "-o")) {
    advance();
    value = eval_and_chain() || value;
  }
  return value;
}

}  // namespace

bool posixtest(int nargs) {
  assert(0 < nargs);
  switch (nargs) {
    case 1:
      return eval_one();
    case 2:
      return eval_two();
    case 3:
      return eval_three();
    case 4:
      return eval_four();
    default:
      return eval_expression();
  }
}

int evaluate_test_arguments(int count, char **vector) {
  arguments = {vector, count, 1};
  mark_stack_start();
  if (count <= 1) return 1;
  bool value = posixtest(count - 1);
  if (arguments.position < count)
    fail_syntax(_("extra argument %s"), quote_locale(vector[arguments.position]));
  return value ? 0 : 1;
}
