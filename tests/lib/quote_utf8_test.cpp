// Quoting and decoding in a UTF-8 locale: typographic quotation marks, multibyte characters,
// invalid and cut-short sequences. The locale is set before anything decodes, because the
// encoding is decided once per process.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>

#include "kitbox/decode_char.h"
#include "quote_check.h"
#include "kitbox/quote.h"

namespace {

using kitbox::quoting_tests::extra_set;
using kitbox::quoting_tests::named_by_text_and_request;
using kitbox::quoting_tests::quote_request;
using kitbox::quoting_tests::rendered;

bool utf8_locale_ready = false;

class Utf8Locale : public testing::Test {
 protected:
  void SetUp() override {
    if (!utf8_locale_ready) GTEST_SKIP() << "the C.UTF-8 locale is not available";
  }
};

const std::string left_mark = "\xE2\x80\x98";   // ‘
const std::string right_mark = "\xE2\x80\x99";  // ’
const std::string e_acute = "\xC3\xA9";         // é
const std::string euro = "\xE2\x82\xAC";        // €
const std::string clef = "\xF0\x9D\x84\x9E";    // U+1D11E

TEST_F(Utf8Locale, LocaleQuotesAreTypographic) {
  EXPECT_EQ(quote_locale("abc"), left_mark + "abc" + right_mark);
  EXPECT_EQ(quote_locale("it's"), left_mark + "it's" + right_mark);
  EXPECT_EQ(quote_locale(""), left_mark + right_mark);
  EXPECT_EQ(rendered("a\nb", {locale_quotes}), left_mark + "a\\nb" + right_mark);
}

TEST_F(Utf8Locale, TheRightMarkInsideIsEscaped) {
  const std::string text = "it" + right_mark + "s";
  EXPECT_EQ(quote_locale(text.c_str()), left_mark + "it\\" + right_mark + "s" + right_mark);
  const std::string left_inside = "a" + left_mark + "b";
  EXPECT_EQ(quote_locale(left_inside.c_str()), left_mark + left_inside + right_mark);
  // With the marks omitted, a right mark inside forces them back.
  EXPECT_EQ(rendered(text, {locale_quotes, omit_outer_quotes}),
            left_mark + "it\\" + right_mark + "s" + right_mark);
}

TEST_F(Utf8Locale, LocaleCQuotesAreTypographicToo) {
  EXPECT_EQ(rendered("a\"b", {locale_c_quotes}), left_mark + "a\"b" + right_mark);
}

struct utf8_case {
  std::string text;
  quote_request request;
  std::string expected;
};

class Utf8Quoting : public Utf8Locale, public testing::WithParamInterface<utf8_case> {};

TEST_P(Utf8Quoting, RendersText) {
  const utf8_case &c = GetParam();
  EXPECT_EQ(rendered(c.text, c.request), c.expected);
}

const quote_request file_colon_form{shell_escape_minimal, 0, extra_set({':'})};

INSTANTIATE_TEST_SUITE_P(
    Multibyte, Utf8Quoting,
    testing::Values(
        // Printable characters pass through untouched and need no quotes.
        utf8_case{"caf" + e_acute, file_colon_form, "caf" + e_acute},
        utf8_case{euro + clef, {shell_escape_quoted}, "'" + euro + clef + "'"},
        utf8_case{"caf" + e_acute, {c_string}, "\"caf" + e_acute + "\""},
        utf8_case{"caf" + e_acute + "'s", {shell_escape_quoted}, "\"caf" + e_acute + "'s\""},
        // Invalid bytes: a stray continuation, a lead byte that never starts a sequence, an
        // overlong form, a surrogate, a value above U+10FFFF.
        utf8_case{"a\x80z", {shell_escape_quoted}, "'a'$'\\200''z'"},
        utf8_case{"a\xFFz", {locale_quotes}, left_mark + "a\\377z" + right_mark},
        utf8_case{"\xC0\xAF", {c_string}, "\"\\300\\257\""},
        utf8_case{"\xED\xA0\x80", {c_string}, "\"\\355\\240\\200\""},
        utf8_case{"\xF4\x90\x80\x80", {c_string}, "\"\\364\\220\\200\\200\""},
        // A sequence cut short by the end of the text is escaped as a whole.
        utf8_case{"a\xE2\x82", {shell_escape_minimal}, "'a'$'\\342\\202'"},
        // One cut short by a NUL inside the given length: its bytes are invalid, and the text goes on
        // after the NUL.
        utf8_case{std::string("a\xE2\x82\0b", 5), {c_string}, "\"a\\342\\202\\0b\""},
        utf8_case{
            std::string("a\xE2\x82\0b", 5), {locale_quotes}, left_mark + "a\\342\\202\\0b" + right_mark},
        utf8_case{std::string("a\xE2\x82\0b", 5), file_colon_form, "'a'$'\\342\\202\\0''b'"},
        // Without backslash escapes an invalid byte is written as it is.
        utf8_case{"a\xFFz", {shell_quoted}, "'a\xFFz'"},
        // An unprintable character beyond ASCII (U+0085, NEXT LINE) is escaped byte by byte.
        utf8_case{"a\xC2\x85", {c_string}, "\"a\\302\\205\""}, utf8_case{"a\001", {c_string}, "\"a\\001\""}),
    named_by_text_and_request);

// Bidirectional controls and zero-width characters would let a name read as another one; the
// styles that escape unprintable characters escape them, the others leave them alone.
const std::string right_to_left_override = "\xE2\x80\xAE";  // U+202E
INSTANTIATE_TEST_SUITE_P(
    InvisibleFormatCharacters, Utf8Quoting,
    testing::Values(utf8_case{"report" + right_to_left_override + "txt.sh",
                              {shell_escape_quoted},
                              "'report'$'\\342\\200\\256''txt.sh'"},
                    utf8_case{"report" + right_to_left_override + "txt.sh",
                              {locale_quotes},
                              left_mark + "report\\342\\200\\256txt.sh" + right_mark},
                    utf8_case{"a\xE2\x80\x8B"
                              "b",
                              file_colon_form, "'a'$'\\342\\200\\213''b'"},  // U+200B
                    // The edges of each range, one at a time.
                    utf8_case{"\xD8\x9C", {c_string}, "\"\\330\\234\""},           // U+061C
                    utf8_case{"\xE2\x80\x8D", {c_string}, "\"\\342\\200\\215\""},  // U+200D
                    utf8_case{"\xE2\x80\x8E", {c_string}, "\"\\342\\200\\216\""},  // U+200E
                    utf8_case{"\xE2\x80\x8F", {c_string}, "\"\\342\\200\\217\""},  // U+200F
                    utf8_case{"\xE2\x80\xAA", {c_string}, "\"\\342\\200\\252\""},  // U+202A
                    utf8_case{"\xE2\x81\xA0", {backslash}, "\\342\\201\\240"},     // U+2060
                    utf8_case{"\xE2\x81\xA6", {c_string}, "\"\\342\\201\\246\""},  // U+2066
                    utf8_case{"\xE2\x81\xA9", {c_string}, "\"\\342\\201\\251\""},  // U+2069
                    utf8_case{"\xEF\xBB\xBF", {c_string}, "\"\\357\\273\\277\""},  // U+FEFF
                    // Their printable neighbours stay as they are: U+200A, U+2010, U+202F, U+2070.
                    utf8_case{"\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xB0",
                              {c_string},
                              "\"\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xB0\""},
                    // Styles without escapes write them as they are.
                    utf8_case{
                        "a" + right_to_left_override, {shell_quoted}, "'a" + right_to_left_override + "'"},
                    utf8_case{"a" + right_to_left_override, {plain}, "a" + right_to_left_override}),
    named_by_text_and_request);

struct decode_case {
  std::string bytes;
  std::size_t expected_result;
  char32_t expected_character;
};

class Utf8Decoding : public Utf8Locale, public testing::WithParamInterface<decode_case> {};

TEST_P(Utf8Decoding, DecodesOneCharacter) {
  const decode_case &c = GetParam();
  decode_state state{};
  char32_t character = 0xFFFFFFFF;
  errno = 0;
  const std::size_t result = decode_char(&character, c.bytes.data(), c.bytes.size(), &state);
  EXPECT_EQ(result, c.expected_result);
  if (result == decode_invalid) {
    EXPECT_EQ(errno, EILSEQ);
  } else if (result != decode_incomplete) {
    EXPECT_EQ(character, c.expected_character);
    EXPECT_TRUE(decode_state_is_initial(state));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Decoding,
    testing::Values(
        decode_case{"A", 1, U'A'}, decode_case{std::string(1, '\0'), 0, 0}, decode_case{"\x7F", 1, 0x7F},
        decode_case{"\xC2\x80", 2, 0x80}, decode_case{"\xDF\xBF", 2, 0x7FF},
        decode_case{"\xE0\xA0\x80", 3, 0x800}, decode_case{"\xED\x9F\xBF", 3, 0xD7FF},
        decode_case{"\xEE\x80\x80", 3, 0xE000}, decode_case{"\xEF\xBF\xBF", 3, 0xFFFF},
        decode_case{"\xF0\x90\x80\x80", 4, 0x10000}, decode_case{"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        decode_case{"\xE2\x80\x98rest", 3, 0x2018}, decode_case{"\x80", decode_invalid, 0},
        decode_case{"\xBF", decode_invalid, 0}, decode_case{"\xC0\x80", decode_invalid, 0},
        decode_case{"\xC1\xBF", decode_invalid, 0}, decode_case{"\xE0\x9F\xBF", decode_invalid, 0},
        decode_case{"\xED\xA0\x80", decode_invalid, 0}, decode_case{"\xF0\x8F\xBF\xBF", decode_invalid, 0},
        decode_case{"\xF4\x90\x80\x80", decode_invalid, 0},
        decode_case{"\xF5\x80\x80\x80", decode_invalid, 0}, decode_case{"\xFF", decode_invalid, 0},
        decode_case{"\xC3\x28", decode_invalid, 0}, decode_case{"\xE2\x82", decode_incomplete, 0},
        decode_case{"\xF0\x9D\x84", decode_incomplete, 0}, decode_case{"", decode_incomplete, 0}),
    [](const auto &info) {
      // Named by the bytes decoded, in hexadecimal: "Bytes_C2_80", or "NoBytes".
      std::string name = info.param.bytes.empty() ? "NoBytes" : "Bytes";
      for (unsigned char byte : info.param.bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "_%02X", byte);
        name += hex;
      }
      return name;
    });

TEST_F(Utf8Locale, ACutShortSequenceContinuesInTheNextCall) {
  decode_state state{};
  char32_t character = 0;
  EXPECT_EQ(decode_char(&character, "\xF0\x9D", 2, &state), decode_incomplete);
  EXPECT_FALSE(decode_state_is_initial(state));
  EXPECT_EQ(decode_char(&character, "\x84", 1, &state), decode_incomplete);
  EXPECT_EQ(decode_char(&character, "\x9Ez", 2, &state), 1u);
  EXPECT_EQ(character, char32_t{0x1D11E});
  EXPECT_TRUE(decode_state_is_initial(state));
}

TEST_F(Utf8Locale, AStateWithoutAValidPartialSequenceIsRejected) {
  decode_state state{};
  state.held_count = 1;
  state.held[0] = 'a';
  char32_t character = 0;
  errno = 0;
  EXPECT_EQ(decode_char(&character, "\x80", 1, &state), decode_invalid);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Utf8Locale, ANullPointerResetsTheState) {
  decode_state state{};
  char32_t character = 0;
  EXPECT_EQ(decode_char(&character, nullptr, 0, &state), 0u);
  EXPECT_TRUE(decode_state_is_initial(state));
}

TEST_F(Utf8Locale, TheLocaleIsHard) { EXPECT_TRUE(locale_is_hard()); }

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  utf8_locale_ready = setlocale(LC_ALL, "C.UTF-8") != nullptr;
  return RUN_ALL_TESTS();
}
