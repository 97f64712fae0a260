// The leaves of an expression: unary tests on a file, a string or a descriptor, and binary
// comparisons of strings, integers and files. Each reads its words at the argument cursor and
// moves the cursor past them.
#pragma once

#include <optional>

enum binary_operator : int {
  string_equal = 0,
  string_after = 1,
  string_before = 2,
  string_unequal = 3,
  integer_equal = 4,
  integer_greater_or_equal = 5,
  integer_greater = 6,
  integer_less_or_equal = 7,
  integer_less = 8,
  integer_unequal = 9,
  same_file = 10,
  newer_file = 11,
  older_file = 12,
};

// The operator a word names, if it names one.
std::optional<binary_operator> binary_operator_code(const char *word);

// The binary primary at the cursor: left operand (or "-l" and a string when left_is_length),
// the operator, and the right operand (possibly "-l" and a string).
bool eval_binary(bool left_is_length, binary_operator code);

// The unary primary at the cursor: a dash with one letter, then its operand.
bool eval_unary();
