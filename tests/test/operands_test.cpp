// String and integer comparisons, string lengths after -l, and the operand diagnostics.
#include <gtest/gtest.h>

#include <string>

#include "test_runner.h"

// Pins how operands are read and compared: as byte strings, as integers of any length, or as
// lengths introduced by -l. The string tables come first, then integer forms and errors, then
// lengths, and last the unary operators with their operand checks. The rows run in the C locale,
// the default of the table runner, which fixes both the order used by < and > and the octal
// escapes in diagnostics. Status 2 marks an operand that cannot be read, as opposed to 1 for a
// comparison that is false.
TEST(Strings, EqualityComparesBytes) {
  expect_cases({
      {{"abc", "=", "abc"}, 0, ""},
      {{"abc", "==", "abc"}, 0, ""},
      {{"abc", "=", "abd"}, 1, ""},
      {{"abc", "!=", "abd"}, 0, ""},
      {{"abc", "!=", "abc"}, 1, ""},
      {{"", "=", ""}, 0, ""},
      {{"a", "=", "A"}, 1, ""},
      {{"\xc3\xa9", "=", "e\xcc\x81"}, 1, ""},
      {{"-n", "=", "-n"}, 0, ""},
      {{"=", "=", "="}, 0, ""},
      {{"x", "=", "x", "-a", "y", "!=", "y"}, 1, ""},
  });
}

// Byte values decide here, so "B" (0x42) sorts before "a" (0x61). A prefix sorts before the longer
// string, and equal strings are neither less nor greater.
TEST(Strings, OrderingInTheCLocale) {
  expect_cases({
      {{"a", "<", "b"}, 0, ""},
      {{"b", "<", "a"}, 1, ""},
      {{"a", "<", "a"}, 1, ""},
      {{"b", ">", "a"}, 0, ""},
      {{"a", ">", "a"}, 1, ""},
      {{"B", "<", "a"}, 0, ""},
      {{"", "<", "a"}, 0, ""},
      {{"ab", ">", "a"}, 0, ""},
  });
}

// In "x = -l x -o z" the comparison of "x" with "-l" is false, the second "x" is skipped, and "-o
// z" makes the line true; the same line with "-a z" stays false. If the skipped word were left
// over, it would be an extra argument.
TEST(Strings, RightLengthOperandIsNotInterpreted) {
  expect_cases({
      // The right text is "-l" itself; the word after it is consumed unseen.
      {{"a", "=", "-l", "b"}, 1, ""},
      {{"-l", "=", "-l", "b"}, 0, ""},
      {{"-l", "!=", "-l", "b"}, 1, ""},
      {{"x", "=", "-l", "x", "-o", "z"}, 0, ""},
      {{"x", "=", "-l", "x", "-a", "z"}, 1, ""},
      // With a length on the left, the left text is the string after "-l".
      {{"-l", "abc", "=", "abc"}, 0, ""},
      {{"-l", "abc", "=", "3"}, 1, ""},
  });
}

// Comparing digits as text would put "10" before "9", so the number of digits has to count first.
// For two negative numbers the order of magnitudes is reversed: -10 is less than -9.
TEST(Integers, Comparisons) {
  expect_cases({
      {{"1", "-eq", "1"}, 0, ""},    {{"1", "-eq", "2"}, 1, ""},   {{"1", "-ne", "2"}, 0, ""},
      {{"1", "-ne", "1"}, 1, ""},    {{"1", "-lt", "2"}, 0, ""},   {{"2", "-lt", "2"}, 1, ""},
      {{"2", "-le", "2"}, 0, ""},    {{"3", "-le", "2"}, 1, ""},   {{"3", "-gt", "2"}, 0, ""},
      {{"2", "-gt", "2"}, 1, ""},    {{"2", "-ge", "2"}, 0, ""},   {{"1", "-ge", "2"}, 1, ""},
      {{"-3", "-lt", "-2"}, 0, ""},  {{"-2", "-lt", "-3"}, 1, ""}, {{"-10", "-lt", "-9"}, 0, ""},
      {{"-9", "-gt", "-10"}, 0, ""}, {{"-1", "-lt", "0"}, 0, ""},  {{"0", "-gt", "-1"}, 0, ""},
      {{"9", "-lt", "10"}, 0, ""},   {{"10", "-gt", "9"}, 0, ""},
  });
}

// White space on both ends, one sign and leading zeros do not change the value. Zero has no sign
// of its own: -0 equals 0 and is not less than it.
TEST(Integers, Forms) {
  expect_cases({
      {{" 42 ", "-eq", "42"}, 0, ""},
      {{"\t\n\v\f\r42\t\n\v\f\r", "-eq", "42"}, 0, ""},
      {{"+42", "-eq", "42"}, 0, ""},
      {{" +42", "-eq", "42"}, 0, ""},
      {{"-0", "-eq", "0"}, 0, ""},
      {{"-000", "-eq", "+0"}, 0, ""},
      {{"-0", "-lt", "0"}, 1, ""},
      {{"007", "-eq", "7"}, 0, ""},
      {{"-007", "-eq", "-7"}, 0, ""},
      {{"000", "-eq", "0"}, 0, ""},
  });
}

TEST(Integers, AnyLength) {
  // The two numbers exceed the signed 64-bit range and differ only in their last digit, which a
  // conversion to double would lose.
  std::string twenty_a = "12345678901234567890";
  std::string twenty_b = "12345678901234567891";
  // 400 nines against a one with 400 zeros: the second has 401 digits and is greater, though its
  // first digit is smaller.
  std::string long_nines(400, '9');
  std::string long_one = "1" + std::string(400, '0');
  expect_cases({
      {{twenty_a, "-lt", twenty_b}, 0, ""},
      {{twenty_b, "-gt", twenty_a}, 0, ""},
      {{twenty_a, "-eq", twenty_b}, 1, ""},
      {{"-" + twenty_a, "-gt", "-" + twenty_b}, 0, ""},
      {{"99999999999999999999", "-gt", "18446744073709551615"}, 0, ""},
      {{"-9223372036854775809", "-lt", "-9223372036854775808"}, 0, ""},
      {{long_nines, "-lt", long_one}, 0, ""},
      {{"000" + long_one, "-eq", long_one}, 0, ""},
      {{"-" + long_one, "-lt", "-" + long_nines}, 0, ""},
  });
}

// At least one ASCII decimal digit is required, with at most one sign directly before the digits
// and no white space between them. Hexadecimal, fractions and exponents are refused, and the
// diagnostic quotes the operand with its white space.
TEST(Integers, Invalid) {
  expect_cases({
      {{"--4", "-eq", "4"}, 2, "invalid integer '--4'"},
      {{"+-4", "-eq", "4"}, 2, "invalid integer '+-4'"},
      {{"-+4", "-eq", "4"}, 2, "invalid integer '-+4'"},
      {{"++4", "-eq", "4"}, 2, "invalid integer '++4'"},
      {{"4 2", "-eq", "42"}, 2, "invalid integer '4 2'"},
      {{"", "-eq", "0"}, 2, "invalid integer ''"},
      {{" ", "-eq", "0"}, 2, "invalid integer ' '"},
      {{"-", "-eq", "0"}, 2, "invalid integer '-'"},
      {{"+", "-eq", "0"}, 2, "invalid integer '+'"},
      {{"0x10", "-eq", "16"}, 2, "invalid integer '0x10'"},
      {{"1.5", "-eq", "1"}, 2, "invalid integer '1.5'"},
      {{"1e3", "-eq", "1000"}, 2, "invalid integer '1e3'"},
      {{"\xd9\xa3", "-eq", "3"}, 2, "invalid integer '\\331\\243'"},
      {{"7", "-eq", "seven"}, 2, "invalid integer 'seven'"},
      // The left operand is checked first.
      {{"a", "-lt", "b"}, 2, "invalid integer 'a'"},
  });
}

// A length counts bytes, so the two bytes c3 a9 give 2. In the joined row four words remain after
// "-a", enough for the second "-l" to start a comparison of its own: 3 equals 3 and 0 equals 0.
TEST(Lengths, LengthOperands) {
  expect_cases({
      {{"-l", "abc", "-eq", "3"}, 0, ""},
      {{"3", "-eq", "-l", "abc"}, 0, ""},
      {{"-l", "", "-eq", "0"}, 0, ""},
      {{"-l", "abc", "-eq", "-l", "xyz"}, 0, ""},
      {{"-l", "ab", "-lt", "-l", "abc"}, 0, ""},
      {{"-l", "\xc3\xa9", "-eq", "2"}, 0, ""},
      {{"-l", "abc", "-gt", "-l", ""}, 0, ""},
      {{"-l", "abc", "-eq", "x"}, 2, "invalid integer 'x'"},
      {{"x", "-eq", "-l", "abc"}, 2, "invalid integer 'x'"},
      // Too few words for a right length: "-l" is then the integer operand.
      {{"3", "-eq", "-l"}, 2, "invalid integer '-l'"},
      {{"-l", "abc", "-eq", "3", "-a", "-l", "", "-eq", "0"}, 0, ""},
      // "-l" alone, or without an operator two words on, is an ordinary word.
      {{"-l"}, 0, ""},
      {{"-l", "=", "-l"}, 0, ""},
      // A left length takes four words; with three left "-l" is read as a unary operator.
      {{"x", "-a", "-l", "y", "-eq"}, 2, "'-l': unary operator expected"},
  });
}

// A length on either side is an error with status 2, not a false result, and the message names the
// operator without quotation marks.
TEST(Lengths, FileOperatorsRejectLengths) {
  expect_cases({
      {{"-l", "a", "-nt", "b"}, 2, "-nt does not accept -l"},
      {{"a", "-nt", "-l", "b"}, 2, "-nt does not accept -l"},
      {{"-l", "a", "-ot", "b"}, 2, "-ot does not accept -l"},
      {{"a", "-ot", "-l", "b"}, 2, "-ot does not accept -l"},
      {{"-l", "a", "-ef", "b"}, 2, "-ef does not accept -l"},
      {{"a", "-ef", "-l", "b"}, 2, "-ef does not accept -l"},
  });
}

// The word after the operator is its operand whatever it looks like, so "-n -n" tests the
// non-empty text "-n".
TEST(Unary, StringTests) {
  expect_cases({
      {{"-n", "x"}, 0, ""},
      {{"-n", ""}, 1, ""},
      {{"-z", ""}, 0, ""},
      {{"-z", "x"}, 1, ""},
      {{"-n", "-n"}, 0, ""},
      {{"!", "-n", ""}, 0, ""},
      {{"-z", "", "-a", "-n", "x"}, 0, ""},
  });
}

// A dash and exactly one more character has the shape of a unary operator, even when that
// character is a digit or another dash. An unknown one is rejected with its own message, whereas a
// known one at the end, such as "-x", reports the missing argument.
TEST(Unary, UnknownLetters) {
  expect_cases({
      {{"-q", "x"}, 2, "'-q': unary operator expected"},
      {{"-A", "x"}, 2, "'-A': unary operator expected"},
      {{"-1", "x"}, 2, "'-1': unary operator expected"},
      {{"--", "x"}, 2, "'--': unary operator expected"},
      {{"x", "-a", "-q", "y"}, 2, "'-q': unary operator expected"},
      // The letter is checked before the operand's presence.
      {{"x", "-a", "-q"}, 2, "'-q': unary operator expected"},
      // Longer dash words are plain strings.
      {{"-qq"}, 0, ""},
      {{"-ab", "-a", "x"}, 0, ""},
  });
}

// The operand must read as an integer before the descriptor matters: "x" is an error, while a
// number that is no open terminal is just false. 2147483648 is one more than a 32-bit int holds,
// and it must give false without wrapping or failing.
TEST(Unary, TerminalOperandMustBeAnInteger) {
  expect_cases({
      {{"-t", "x"}, 2, "invalid integer 'x'"},
      {{"-t", ""}, 2, "invalid integer ''"},
      {{"-t", "1.0"}, 2, "invalid integer '1.0'"},
      {{"-t", "2147483648"}, 1, ""},
      {{"-t", "-1"}, 1, ""},
      {{"-t", "99999999999999999999999999"}, 1, ""},
      {{"-t", "-99999999999999999999999999"}, 1, ""},
      {{"-t", "1000"}, 1, ""},
  });
}
