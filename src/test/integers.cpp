// Integer operands compared as decimal texts, so that no length limit or overflow exists.
#include "integers.h"

#include <cctype>
#include <cstring>

#include "kitbox/i18n.h"
#include "kitbox/quote.h"
#include "test/syntax.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as the current locale classifies it.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char *skip_spaces(const char *p) {
  while (is_space(*p)) ++p;
  return p;
}

const char *skip_zeros(const char *p) {
  while (*p == '0') ++p;
  return p;
}

std::size_t digit_run(const char *p) {
  std::size_t n = 0;
  while (is_digit(p[n])) ++n;
  return n;
}

// Compares two digit runs without leading zeros by magnitude.
int compare_magnitudes(const char *a, const char *b) {
  std::size_t a_digits = digit_run(a);
  std::size_t b_digits = digit_run(b);
  if (a_digits != b_digits) return a_digits < b_digits ? -1 : 1;
  for (std::size_t i = 0; i < a_digits; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

}  // namespace

const char *parse_integer_text(const char *text) {
  const char *p = skip_spaces(text);
  // One sign at most: a '+' is dropped, a '-' stays part of the result.
  const char *start = p;
  if (*p == '+')
    start = ++p;
  else if (*p == '-')
    ++p;
  if (is_digit(*p)) {
    while (is_digit(*p)) ++p;
    if (*skip_spaces(p) == '\0') return start;
  }
  fail_syntax(_("invalid integer %s"), quote_locale(text));
}

int compare_integer_texts(const char *a, const char *b) {
  bool a_negative = *a == '-';
  bool b_negative = *b == '-';
  const char *a_digits = skip_zeros(a + a_negative);
  const char *b_digits = skip_zeros(b + b_negative);
  if (a_negative != b_negative) {
    if (!is_digit(*a_digits) && !is_digit(*b_digits)) return 0;  // -0 equals 0
    return a_negative ? -1 : 1;
  }
  int magnitude = compare_magnitudes(a_digits, b_digits);
  return a_negative ? -magnitude : magnitude;
}

const char *length_text(const char *text, char (&buffer)[length_text_size]) {
  std::size_t length = std::strlen(text);
  char *p = buffer + length_text_size - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  return p;
}
