// Integer operands of any length: validation, exact comparison of decimal texts, and the
// decimal text of a string's length (the "-l" operand form).
#pragma once

#include <cstddef>

// The part of text that holds its sign ('-' only) and digits, trailing white space included;
// a text that is no integer ends the evaluation with "invalid integer %s".
const char *parse_integer_text(const char *text);

// Negative, zero or positive as a's value is below, equal to or above b's. Both texts start
// with an optional '-' and at least one digit; the comparison stops at the first non-digit.
int compare_integer_texts(const char *a, const char *b);

// Room for the decimal digits of any size_t and a NUL.
inline constexpr std::size_t length_text_size = 21;

// Writes the byte length of text in decimal into buffer; returns where the digits start.
const char *length_text(const char *text, char (&buffer)[length_text_size]);
