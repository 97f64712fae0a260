// Quoting in a multibyte locale that is not UTF-8 (Big5): characters come from the C library's
// conversion, and a trailing byte that looks like a shell metacharacter forces quotes.
#include <gtest/gtest.h>

#include <string>

#include "kitbox/decode_char.h"
#include "generated_locale.h"
#include "quote_check.h"
#include "kitbox/quote.h"

namespace {

using kitbox::quoting_tests::extra_set;
using kitbox::quoting_tests::GeneratedLocale;
using kitbox::quoting_tests::rendered;

using Big5Locale = GeneratedLocale;

const std::string middle = "\xA4\xA4";  // U+4E2D, an ordinary pair of bytes
const std::string merit = "\xA5\x5C";   // U+529F, whose second byte is a backslash

TEST_F(Big5Locale, PrintableCharactersNeedNoQuotes) {
  EXPECT_EQ(std::string(quote_file_colon(middle.c_str())), middle);
  EXPECT_EQ(std::string(quote_file(middle.c_str())), "'" + middle + "'");
}

TEST_F(Big5Locale, AShellSpecialTrailingByteForcesQuotes) {
  EXPECT_EQ(std::string(quote_file_colon(merit.c_str())), "'" + merit + "'");
  EXPECT_EQ(rendered(merit, {shell_minimal}), "'" + merit + "'");
}

TEST_F(Big5Locale, InvalidAndCutShortSequencesAreEscaped) {
  EXPECT_EQ(std::string(quote_file_colon("a\xFF")), "'a'$'\\377'");
  EXPECT_EQ(std::string(quote_file_colon("a\xA4")), "'a'$'\\244'");
  // A lead byte whose partner is no valid second byte: only the lead byte is escaped.
  EXPECT_EQ(rendered("\xA4"
                     "0" +
                         middle,
                     {c_string}),
            "\"\\2440" + middle + "\"");
}

TEST_F(Big5Locale, QuotationMarksFallBackToAscii) {
  EXPECT_STREQ(quote_locale("abc"), "'abc'");
  EXPECT_EQ(rendered("abc", {locale_c_quotes}), "\"abc\"");
}

TEST_F(Big5Locale, DecodesThroughTheCLibrary) {
  decode_state state{};
  char32_t character = 0;
  EXPECT_EQ(decode_char(&character, merit.data(), merit.size(), &state), 2u);
  EXPECT_EQ(character, char32_t{0x529F});
  EXPECT_TRUE(decode_state_is_initial(state));
  EXPECT_EQ(decode_char(&character, "\xFF", 1, &state), decode_invalid);
  EXPECT_TRUE(locale_is_hard());
}

}  // namespace

int main(int argc, char **argv) {
  return kitbox::quoting_tests::run_tests_in_generated_locale(argc, argv, "zh_TW.BIG5");
}
