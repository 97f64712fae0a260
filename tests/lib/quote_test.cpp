// The quoting engine in the "C" locale: every style, the flags, the extra set, the restart into
// outer quotes, and the buffer contract.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kitbox/decode_char.h"
#include "quote_check.h"
#include "kitbox/quote.h"

namespace {

using kitbox::quoting_tests::extra_set;
using kitbox::quoting_tests::named_by_text_and_request;
using kitbox::quoting_tests::quote_request;
using kitbox::quoting_tests::rendered;

// The tables below pair a text and a quoting request with the exact bytes expected, and one
// parameterized test runs them all through rendered, which measures first and then writes. The
// tests after the tables call quote_into_buffer directly, to see what it does with buffers that
// are too small or exactly full, or go through the slot wrappers, which return pointers into
// buffers kept between calls. The last test decodes single bytes. Nothing here calls setlocale, so
// the process stays in the "C" locale it starts in, and the expected octal escapes and ASCII
// quotes depend on that.
struct style_case {
  // A std::string so that it can hold a NUL. Such a case must pass its length, as in
  // std::string("a\0b", 3), because a bare literal would end at the first NUL and test only "a".
  std::string text;
  // Members left out of the braces take their defaults: no flags, an empty extra set and null
  // marks. An empty set reaches the engine as a null pointer.
  quote_request request;
  // The result without its terminator, which rendered checks and then cuts off.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when a case fails, so it must stay in the
// namespace of style_case. The extra set and custom marks are not printed here; the case's name
// carries them.
void PrintTo(const style_case &c, std::ostream *os) {
  *os << "style " << c.request.style << " flags " << c.request.flags << " text \"" << c.text << '"';
}

class QuotingStyle : public testing::TestWithParam<style_case> {};

// Each case checks the length as well as the text. For "a b" in locale_form the measuring call
// gives 5, the second call gets 6 bytes, and it must again return 5 and put a NUL at index 5.
TEST_P(QuotingStyle, RendersText) {
  const style_case &c = GetParam();
  EXPECT_EQ(rendered(c.text, c.request), c.expected);
}

const quote_request locale_form{locale_quotes};
const quote_request file_form{shell_escape_quoted};
// The colon is byte 58, so extra_set sets bit 26 of word 1. With it "a:b" comes out quoted, while
// the same style without the set leaves it bare.
const quote_request file_colon_form{shell_escape_minimal, 0, extra_set({':'})};

// The forms that diagnostics show, for the three styles the utilities use.
INSTANTIATE_TEST_SUITE_P(
    DiagnosticForms, QuotingStyle,
    testing::Values(
        style_case{"abc", locale_form, "'abc'"}, style_case{"abc", file_form, "'abc'"},
        style_case{"abc", file_colon_form, "abc"}, style_case{"a b", locale_form, "'a b'"},
        style_case{"a b", file_form, "'a b'"}, style_case{"a b", file_colon_form, "'a b'"},
        style_case{"a:b", locale_form, "'a:b'"}, style_case{"a:b", file_form, "'a:b'"},
        style_case{"a:b", file_colon_form, "'a:b'"}, style_case{"it's", locale_form, "'it\\'s'"},
        style_case{"it's", file_form, "\"it's\""}, style_case{"it's", file_colon_form, "\"it's\""},
        style_case{"it's $x", locale_form, "'it\\'s $x'"}, style_case{"it's $x", file_form, "'it'\\''s $x'"},
        style_case{"it's $x", file_colon_form, "'it'\\''s $x'"}, style_case{"a\nb", locale_form, "'a\\nb'"},
        style_case{"a\nb", file_form, "'a'$'\\n''b'"}, style_case{"a\nb", file_colon_form, "'a'$'\\n''b'"},
        style_case{"a\001b", locale_form, "'a\\001b'"}, style_case{"a\001b", file_form, "'a'$'\\001''b'"},
        style_case{"a\001b", file_colon_form, "'a'$'\\001''b'"}, style_case{"a\\b", locale_form, "'a\\\\b'"},
        style_case{"a\\b", file_form, "'a\\b'"}, style_case{"a\\b", file_colon_form, "'a\\b'"},
        style_case{"", locale_form, "''"}, style_case{"", file_form, "''"},
        style_case{"", file_colon_form, "''"}),
    named_by_text_and_request);

// A single quote makes the shell form measure first: double quotes win when everything else in
// the name is safe inside them.
INSTANTIATE_TEST_SUITE_P(
    SingleQuotes, QuotingStyle,
    testing::Values(style_case{"'", file_form, "\"'\""}, style_case{"it's a", file_form, "\"it's a\""},
                    style_case{"a'b'c", file_form, "\"a'b'c\""},
                    style_case{"it's \\", file_form, "'it'\\''s \\'"},
                    style_case{"it's\t", file_form, "'it'\\''s'$'\\t'"},
                    style_case{"'a\nb'", file_form, "''\\''a'$'\\n''b'\\'''"},
                    // The double-quote form keeps the extra set, which matters there.
                    style_case{"it's:", {shell_quoted, 0, extra_set({':'})}, "\"it's\\:\""}),
    named_by_text_and_request);

// What makes the minimal shell form give up and quote: a word-start character, a lone brace, any
// metacharacter, whitespace, a glob character, an unprintable byte.
INSTANTIATE_TEST_SUITE_P(
    MinimalShellForm, QuotingStyle,
    testing::Values(style_case{"file.txt", file_colon_form, "file.txt"},
                    style_case{
                        "dir/sub-dir/a_b%c+d,e=f", {shell_escape_minimal}, "'dir/sub-dir/a_b%c+d,e=f'"},
                    style_case{"dir/sub-dir/a_b%c+d,e", {shell_escape_minimal}, "dir/sub-dir/a_b%c+d,e"},
                    style_case{"a:b", {shell_escape_minimal}, "a:b"},
                    style_case{"a@b]", file_colon_form, "a@b]"}, style_case{"#x", file_colon_form, "'#x'"},
                    style_case{"x#", file_colon_form, "x#"}, style_case{"~x", file_colon_form, "'~x'"},
                    style_case{"x~", file_colon_form, "x~"}, style_case{"{", file_colon_form, "'{'"},
                    style_case{"}", file_colon_form, "'}'"}, style_case{"{a}", file_colon_form, "{a}"},
                    style_case{"a?", file_colon_form, "'a?'"}, style_case{"a*", file_colon_form, "'a*'"},
                    style_case{"a$b", file_colon_form, "'a$b'"}, style_case{"a|b", file_colon_form, "'a|b'"},
                    style_case{"a\tb", file_colon_form, "'a'$'\\t''b'"},
                    style_case{"a\177b", file_colon_form, "'a'$'\\177''b'"},
                    style_case{"\351t\351", file_colon_form, "''$'\\351''t'$'\\351'"},
                    style_case{"a\n\nb", file_form, "'a'$'\\n\\n''b'"},
                    style_case{std::string("a\0b", 3), file_form, "'a'$'\\0''b'"},
                    style_case{std::string("a\0b", 3), file_colon_form, "'a'$'\\0''b'"},
                    // The shell reads at most three octal digits after "\", so a digit after a NUL needs no
                    // padding there, unlike in C strings.
                    style_case{std::string("a\0"
                                           "1",
                                           3),
                               file_form, "'a'$'\\0''1'"},
                    style_case{std::string("a\0"
                                           "1",
                                           3),
                               file_colon_form, "'a'$'\\0''1'"},
                    style_case{"\n", file_form, "''$'\\n'"}),
    named_by_text_and_request);

// Styles that the utilities reach only through an options record.
INSTANTIATE_TEST_SUITE_P(
    OtherStyles, QuotingStyle,
    testing::Values(
        style_case{"a b\n", {plain}, "a b\n"}, style_case{"it's", {plain}, "it's"},
        style_case{"", {plain}, ""}, style_case{std::string("a\0b", 3), {plain}, std::string("a\0b", 3)},
        style_case{std::string("a\0b", 3), {plain, drop_nul_bytes}, "ab"},
        style_case{"abc", {shell_minimal}, "abc"}, style_case{"a b", {shell_minimal}, "'a b'"},
        style_case{"a\nb", {shell_minimal}, "'a\nb'"}, style_case{"a\\b", {shell_minimal}, "'a\\b'"},
        style_case{"it's", {shell_minimal}, "\"it's\""}, style_case{"", {shell_minimal}, "''"},
        style_case{"abc", {shell_quoted}, "'abc'"}, style_case{"a\nb", {shell_quoted}, "'a\nb'"},
        style_case{"it's $x", {shell_quoted}, "'it'\\''s $x'"},
        style_case{"it's", {shell_quoted}, "\"it's\""}, style_case{"abc", {c_string}, "\"abc\""},
        style_case{"a\"b", {c_string}, "\"a\\\"b\""},
        style_case{"a\a\b\f\v\n\r\tb", {c_string}, "\"a\\a\\b\\f\\v\\n\\r\\tb\""},
        style_case{"a\\b", {c_string}, "\"a\\\\b\""}, style_case{"it's", {c_string}, "\"it's\""},
        style_case{std::string("a\0b", 3), {c_string}, "\"a\\0b\""},
        style_case{std::string("a\0"
                               "1",
                               3),
                   {c_string},
                   "\"a\\0001\""},
        style_case{"\001\377", {c_string}, "\"\\001\\377\""}, style_case{"?\?=", {c_string}, "\"?\?=\""},
        style_case{"?\?=x?\?y", {c_string, split_trigraphs}, "\"?\"\"?=x?\?y\""},
        style_case{"abc", {c_string_minimal}, "abc"}, style_case{"a b", {c_string_minimal}, "a b"},
        style_case{"a\nb", {c_string_minimal}, "\"a\\nb\""},
        style_case{"a\"b", {c_string_minimal}, "\"a\\\"b\""}, style_case{"a\\b", {c_string_minimal}, "a\\b"},
        style_case{"?\?=", {c_string_minimal, split_trigraphs}, "\"?\"\"?=\""},
        style_case{"a b\n", {backslash}, "a b\\n"}, style_case{"a\\b'\"", {backslash}, "a\\\\b'\""},
        style_case{"\002", {backslash}, "\\002"}, style_case{"abc", {locale_c_quotes}, "\"abc\""},
        style_case{"a\"b'", {locale_c_quotes}, "\"a\\\"b'\""},
        style_case{"abc", {custom_quotes, 0, {}, "<<", ">>"}, "<<abc>>"},
        style_case{"a>>b>", {custom_quotes, 0, {}, "<<", ">>"}, "<<a\\>>b>>>"},
        style_case{"a\nb", {custom_quotes, 0, {}, "[", "]"}, "[a\\nb]"}),
    named_by_text_and_request);

// The flags and the extra set.
INSTANTIATE_TEST_SUITE_P(
    FlagsAndExtraSet, QuotingStyle,
    testing::Values(style_case{"abc", {locale_quotes, omit_outer_quotes}, "abc"},
                    style_case{"a b", {locale_quotes, omit_outer_quotes}, "a b"},
                    style_case{"a\nb", {locale_quotes, omit_outer_quotes}, "'a\\nb'"},
                    style_case{"a'b", {locale_quotes, omit_outer_quotes}, "'a\\'b'"},
                    style_case{"abc", {shell_escape_quoted, omit_outer_quotes}, "abc"},
                    style_case{"a b", {shell_escape_quoted, omit_outer_quotes}, "'a b'"},
                    style_case{"axb", {locale_quotes, 0, extra_set({'x'})}, "'a\\xb'"},
                    style_case{"axb", {c_string, 0, extra_set({'x'})}, "\"a\\xb\""},
                    style_case{"axb", {backslash, 0, extra_set({'x'})}, "a\\xb"},
                    style_case{"axb", {plain, 0, extra_set({'x'})}, "axb"},
                    style_case{"axb", {shell_escape_quoted, 0, extra_set({'x'})}, "'axb'"},
                    style_case{"axb", {shell_minimal, 0, extra_set({'x'})}, "'axb'"},
                    style_case{"axb", {locale_quotes, omit_outer_quotes, extra_set({'x'})}, "'axb'"},
                    style_case{"axb", {c_string_minimal, 0, extra_set({'x'})}, "\"axb\""}),
    named_by_text_and_request);

// Three buffer sizes around a result of 5 bytes: one too small for the text, one that holds the
// text only, and one with room for the NUL too.
TEST(QuoteIntoBuffer, WritesAtMostTheBufferAndTerminatesOnlyWhenRoomIsLeft) {
  char buffer[8];
  // The filler shows which bytes a call left alone, including those past the size it was given.
  memset(buffer, '#', sizeof buffer);
  // The return value is the full length, 5, even though only 4 bytes fit. A caller learns from it
  // how large the buffer has to be.
  EXPECT_EQ(
      quote_into_buffer(buffer, 4, "abc", text_runs_to_nul, locale_quotes, 0, nullptr, nullptr, nullptr), 5u);
  EXPECT_EQ(std::string(buffer, 8), "'abc####");
  // The text fills all 5 bytes, so no NUL is written: a return value equal to the size means an
  // unterminated result.
  EXPECT_EQ(
      quote_into_buffer(buffer, 5, "abc", text_runs_to_nul, locale_quotes, 0, nullptr, nullptr, nullptr), 5u);
  EXPECT_EQ(std::string(buffer, 8), "'abc'###");
  EXPECT_EQ(
      quote_into_buffer(buffer, 6, "abc", text_runs_to_nul, locale_quotes, 0, nullptr, nullptr, nullptr), 5u);
  // The length is given because the expected bytes contain the NUL at index 5; without it the
  // string would end there and the two untouched bytes would not be compared.
  EXPECT_EQ(std::string(buffer, 8), std::string("'abc'\0##", 8));
}

TEST(QuoteIntoBuffer, HonoursAnExplicitLength) {
  char buffer[16];
  // The length of 3 ends the text before "def", although no NUL stands there. The result is 5
  // bytes in a buffer of 16, so it is terminated and can be compared as a C string.
  EXPECT_EQ(
      quote_into_buffer(buffer, sizeof buffer, "abcdef", 3, locale_quotes, 0, nullptr, nullptr, nullptr), 5u);
  EXPECT_STREQ(buffer, "'abc'");
}

// The double-quote form is chosen after the text has been measured; a buffer too small for it
// must still receive a prefix of that form, not of the single-quote one.
TEST(QuoteIntoBuffer, SingleQuoteSwitchToDoubleQuotesRespectsTheBuffer) {
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  // The whole result, "it's" in double quotes, is 6 bytes long, and that is returned although only
  // 3 fit. The first byte tells the two forms apart: a single quote there would mean that the
  // abandoned form had been written.
  EXPECT_EQ(quote_into_buffer(buffer, 3, "it's", text_runs_to_nul, shell_escape_quoted, 0, nullptr, nullptr,
                              nullptr),
            6u);
  EXPECT_EQ(std::string(buffer, 8), "\"it#####");
}

TEST(QuoteIntoBuffer, RewriteAfterMeasuringFillsTheWholeBuffer) {
  // The newline needs a $'...' escape, which does not work inside double quotes, so the apostrophe
  // cannot switch this text to the double-quote form. It stays in single quotes and the apostrophe
  // becomes '\''.
  const std::string text = "it's\n";
  const std::string expected = "'it'\\''s'$'\\n'";
  EXPECT_EQ(rendered(text, {shell_escape_quoted}), expected);
  // Exactly 14 bytes, the length of the result, with no room for a NUL. The last byte must
  // therefore be the closing quote, not a terminator or leftover filler.
  std::string buffer(expected.size(), '#');
  EXPECT_EQ(quote_into_buffer(buffer.data(), buffer.size(), text.c_str(), text_runs_to_nul,
                              shell_escape_quoted, 0, nullptr, nullptr, nullptr),
            expected.size());
  EXPECT_EQ(buffer, expected);
}

// The styles are numbered from 0 to 10, so 11 is the first value past the end. The call runs in a
// child process, and the empty pattern accepts whatever it prints, so only the death itself is
// checked.
TEST(QuoteIntoBufferDeathTest, AbortsOnAnUndefinedStyle) {
  char buffer[8];
  EXPECT_DEATH(quote_into_buffer(buffer, sizeof buffer, "a", text_runs_to_nul, static_cast<quoting_style>(11),
                                 0, nullptr, nullptr, nullptr),
               "");
}

TEST(QuoteSlot, KeepsTheCallersErrorNumber) {
  errno = ENOSPC;
  quote_locale("a name");
  EXPECT_EQ(errno, ENOSPC);
  errno = EACCES;
  // The result takes 603 bytes with its quotes and NUL, more than the 256 of slot 0's static area,
  // so this call has to go through allocation and still leave errno as it was.
  quote_file_n(3, std::string(600, 'x').c_str());
  EXPECT_EQ(errno, EACCES);
}

// Both pointers are taken before either text is compared. If the slots shared a buffer, the second
// call would overwrite "one" and the first comparison would fail.
TEST(QuoteSlot, TwoSlotsHoldTwoResultsAtOnce) {
  const char *first = quote_file_n(0, "one");
  const char *second = quote_file_n(1, "two words");
  EXPECT_STREQ(first, "'one'");
  EXPECT_STREQ(second, "'two words'");
}

// The texts are chosen so that a wrapper using another's style would fail. For "it's" the locale
// style escapes the apostrophe, where the file style would switch to double quotes.
TEST(QuoteSlot, WrappersUseTheirStyles) {
  EXPECT_STREQ(quote_locale("it's"), "'it\\'s'");
  EXPECT_STREQ(quote_locale_n(4, "it's"), "'it\\'s'");
  EXPECT_STREQ(quote_file("it's $x"), "'it'\\''s $x'");
  // The colon tells this wrapper from plain shell_escape_minimal, which leaves "a:b" bare. The
  // next line tells it from quote_file, which would put quotes around "ab".
  EXPECT_STREQ(quote_file_colon("a:b"), "'a:b'");
  EXPECT_STREQ(quote_file_colon("ab"), "ab");
}

// In the "C" locale every byte is one character of its own.
TEST(DecodeCharInCLocale, EveryByteIsOneCharacter) {
  // In UTF-8, 0x80 is a continuation byte, 0xE2 begins a three-byte sequence and 0xFF never
  // occurs. Here each of them must decode alone, just like the letter 0x41.
  for (const unsigned char byte : {0x41, 0x80, 0xE2, 0xFF}) {
    // A new state for each byte, so that nothing held back from one could affect the next.
    decode_state state{};
    char32_t character = 0;
    // The second byte shows that the decoder consumes only one of the two it is offered.
    const char text[2] = {static_cast<char>(byte), 'x'};
    EXPECT_EQ(decode_char(&character, text, 2, &state), 1u) << int(byte);
    // The byte is unsigned, so 0xFF is compared as 255; a signed char would widen to a huge value
    // instead.
    EXPECT_EQ(character, char32_t{byte});
    EXPECT_TRUE(decode_state_is_initial(state));
  }
  // The Big5, Latin-1 and UTF-8 tests expect true from the same call.
  EXPECT_FALSE(locale_is_hard());
}

}  // namespace
