// Quoting in a single-byte locale other than "C" (ISO-8859-1): the locale's own table decides
// which bytes are printable, and no multibyte decoding takes place.
#include <gtest/gtest.h>

#include <string>

#include "kitbox/decode_char.h"
#include "generated_locale.h"
#include "quote_check.h"
#include "kitbox/quote.h"

namespace {

using kitbox::quoting_tests::GeneratedLocale;
using kitbox::quoting_tests::rendered;

using Latin1Locale = GeneratedLocale;

TEST_F(Latin1Locale, LettersBeyondAsciiArePrintable) {
  EXPECT_STREQ(quote_file_colon("caf\xE9"), "caf\xE9");
  EXPECT_STREQ(quote_locale("caf\xE9"), "'caf\xE9'");
  EXPECT_EQ(rendered("caf\xE9's", {shell_escape_quoted}), "\"caf\xE9's\"");
}

TEST_F(Latin1Locale, ControlBytesBeyondAsciiAreEscaped) {
  EXPECT_STREQ(quote_file_colon("a\x85"), "'a'$'\\205'");
  EXPECT_EQ(rendered("a\x85", {c_string}), "\"a\\205\"");
}

TEST_F(Latin1Locale, QuotationMarksFallBackToAscii) { EXPECT_STREQ(quote_locale("x"), "'x'"); }

TEST_F(Latin1Locale, DecodesOneByteAtATime) {
  decode_state state{};
  char32_t character = 0;
  EXPECT_EQ(decode_char(&character, "\xE9\x80", 2, &state), 1u);
  EXPECT_EQ(character, char32_t{0xE9});
  EXPECT_TRUE(locale_is_hard());
}

}  // namespace

int main(int argc, char **argv) {
  return kitbox::quoting_tests::run_tests_in_generated_locale(argc, argv, "en_US.ISO-8859-1");
}
