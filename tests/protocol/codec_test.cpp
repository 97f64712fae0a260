// Request decoding (what is accepted and what is rejected, with where), exact response encodings,
// system error texts and trace names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/json_codec.h"
#include "lobby/system_error.h"
#include "lobby/utf8.h"

namespace lobby {
namespace {

struct Accepted {
  std::string name;
  std::string payload;
  Request expected;
};

// GoogleTest finds this by the argument's type and uses it to describe the parameter in its
// output, instead of dumping the bytes of the struct.
void PrintTo(const Accepted &c, std::ostream *os) { *os << c.name << ": " << c.payload; }

class DecodeAccepted : public testing::TestWithParam<Accepted> {};

// The comparison covers the kind of request as well as its members, so a payload decoded as
// another kind fails too.
TEST_P(DecodeAccepted, GivesTheRequest) {
  auto decoded = decode_request(GetParam().payload);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded.value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DecodeAccepted,
    testing::Values(
        Accepted{"CreateSession", R"({"type":"create_session","username":"a"})", CreateSession{"a"}},
        Accepted{"TypeAfterOtherMembers", R"({"username":"a","type":"create_session"})", CreateSession{"a"}},
        Accepted{"UnknownMemberIgnored", R"({"type":"create_session","username":"a","extra":[1,2]})",
                 CreateSession{"a"}},
        Accepted{"RepeatedUnknownMember", R"({"type":"create_session","username":"a","extra":1,"extra":2})",
                 CreateSession{"a"}},
        Accepted{"AnswerAbsent", R"({"type":"post_auth_message_response"})", PostAuthMessageResponse{}},
        Accepted{"AnswerNull", R"({"type":"post_auth_message_response","response":null})",
                 PostAuthMessageResponse{}},
        Accepted{"AnswerEmpty", R"({"type":"post_auth_message_response","response":""})",
                 PostAuthMessageResponse{""}},
        Accepted{"StartWithEmptyCommand", R"({"type":"start_session","cmd":[]})", StartSession{}},
        Accepted{"StartWithCommandAndEnvironment",
                 R"({"env":["A=1"],"cmd":["sh","-l"],"type":"start_session"})",
                 StartSession{{"sh", "-l"}, {"A=1"}}},
        Accepted{"CancelWithUnknownMember", R"({"type":"cancel_session","x":1})", CancelSession{}},
        // Members another kind would check are of no concern to this one.
        Accepted{"CancelIgnoresOtherKindsMembers",
                 R"({"type":"cancel_session","username":5,"username":[],"cmd":null})", CancelSession{}},
        Accepted{"EscapesInStrings", R"({"type":"create_session","username":"\u00e9\ud83d\ude00\n\"\\\/"})",
                 CreateSession{"\xc3\xa9\xf0\x9f\x98\x80\n\"\\/"}},
        Accepted{"TrailingWhiteSpace", "{\"type\":\"create_session\",\"username\":\"a\"} \t\r\n",
                 CreateSession{"a"}},
        Accepted{"LeadingWhiteSpace", "\n {\"type\" : \"cancel_session\" }", CancelSession{}},
        Accepted{"NestingOf128Levels",
                 R"({"type":"cancel_session","deep":)" + std::string(127, '[') + std::string(127, ']') + "}",
                 CancelSession{}}),
    [](const auto &info) { return info.param.name; });

struct Rejected {
  std::string name;
  std::string payload;
  std::string what;  // expected text, including where
};

// Cuts the payload, as some of the cases are over a megabyte long.
void PrintTo(const Rejected &c, std::ostream *os) { *os << c.name << ": " << c.payload.substr(0, 80); }

class DecodeRejected : public testing::TestWithParam<Rejected> {};

// The whole text is compared, position included. Columns count from 1 and in bytes. A string, a
// boolean or null is placed at its last byte, so "sh" in columns 31 to 34 is reported at 34. A
// number is placed at the byte after it, which is what ends it: the 7 in {"type":7} is in column 9
// and reported at 10. An array or object is placed at its opening bracket, a repeated member at
// the end of its second name, and a missing member at the closing brace.
TEST_P(DecodeRejected, SaysWhatAndWhere) {
  auto decoded = decode_request(GetParam().payload);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, CodecError::Kind::Serialization);
  EXPECT_EQ(decoded.error().text, GetParam().what);
}

// Quoted input is cut to 64 bytes and marked with "...", but not inside a character: after 63
// letters the two bytes of é would straddle the limit, so the quotation ends at 63. The column
// still counts the full input: the million-byte type starts in column 10, so its closing quote is
// in column 10 + 2^20. Payloads with a NUL give their length explicitly, because a string built
// from the bare literal would end at the NUL. 129 opening brackets are reported for their depth,
// although a top-level array is otherwise refused at column 1.
INSTANTIATE_TEST_SUITE_P(
    Requests, DecodeRejected,
    testing::Values(
        Rejected{"CreateWithoutUserName", R"({"type":"create_session"})",
                 "missing member \"username\" at line 1, column 25"},
        Rejected{"RepeatedUserName", R"({"type":"create_session","username":"a","username":"b"})",
                 "repeated member \"username\" at line 1, column 50"},
        Rejected{"RepeatedType", R"({"type":"cancel_session","type":"cancel_session"})",
                 "repeated member \"type\" at line 1, column 31"},
        Rejected{"MissingType", R"({"username":"a"})", "missing member \"type\" at line 1, column 16"},
        Rejected{
            "UnknownType", R"({"type":"Create_session","username":"a"})",
            "unknown request type \"Create_session\", expected one of \"create_session\", "
            "\"post_auth_message_response\", \"start_session\", \"cancel_session\" at line 1, column 24"},
        Rejected{"TypeNotAString", R"({"type":7})",
                 "member \"type\" has the wrong type: a number, expected a string at line 1, column 10"},
        Rejected{"UserNameNumberOnLine2", "{\"type\":\"create_session\",\n\"username\":1}",
                 "member \"username\" has the wrong type: a number, expected a string at line 2, column 13"},
        Rejected{"AnswerBoolean", R"({"type":"post_auth_message_response","response":false})",
                 "member \"response\" has the wrong type: a boolean, expected a string or null at line 1, "
                 "column 53"},
        Rejected{"StartWithoutCommand", R"({"type":"start_session"})",
                 "missing member \"cmd\" at line 1, column 24"},
        Rejected{"CommandHoldingAnArray", R"({"type":"start_session","cmd":["a",["b"]]})",
                 "member \"cmd\" has the wrong type: an array holding an array, expected an array of strings "
                 "at line 1, "
                 "column 36"},
        Rejected{"CommandHoldingANumber", R"({"type":"start_session","cmd":["a",2.5,"b"]})",
                 "member \"cmd\" has the wrong type: an array holding a number, expected an array of strings "
                 "at line "
                 "1, column 39"},
        Rejected{"UserNameArray", R"({"type":"create_session","username":["kiwi"]})",
                 "member \"username\" has the wrong type: an array, expected a string at line 1, column 37"},
        Rejected{"AnswerObject", R"({"type":"post_auth_message_response","response":{"text":"x"}})",
                 "member \"response\" has the wrong type: an object, expected a string or null at line 1, "
                 "column 49"},
        Rejected{
            "CommandString", R"({"type":"start_session","cmd":"sh"})",
            "member \"cmd\" has the wrong type: a string, expected an array of strings at line 1, column 34"},
        Rejected{
            "EnvironmentNull", R"({"type":"start_session","cmd":[],"env":null})",
            "member \"env\" has the wrong type: null, expected an array of strings at line 1, column 43"},
        Rejected{"TopLevelArray", R"(["create_session","a"])", "expected a JSON object at line 1, column 1"},
        Rejected{"TopLevelString", R"("create_session")", "expected a JSON object at line 1, column 16"},
        Rejected{"NestingOf129Levels", std::string(129, '[') + std::string(129, ']'),
                 "nesting deeper than 128 levels at line 1, column 129"},
        // The reader would take the NUL for the end of its input and never see what follows.
        Rejected{"NulAfterTheObject", std::string("{\"type\":\"cancel_session\"}\0", 26),
                 "unexpected NUL byte at line 1, column 26"},
        Rejected{"NulOnLine2", std::string("{\"type\":\"create_session\",\"username\":\"a\"}\n \0}junk", 48),
                 "unexpected NUL byte at line 2, column 2"},
        Rejected{"NulInAString", std::string("{\"type\":\"create_session\",\"username\":\"a\0\"}", 41),
                 "unexpected NUL byte at line 1, column 39"},
        Rejected{"NumberOverflow", R"({"type":"cancel_session","x":1e400})",
                 "number overflow parsing '1e400' at line 1, column 35"},
        // Input of any length is quoted in part only.
        Rejected{"MegabyteNumber", R"({"type":"cancel_session","x":1)" + std::string(1 << 20, '0') + "}",
                 "number overflow parsing '1" + std::string(63, '0') + "...' at line 1, column " +
                     std::to_string(31 + (1 << 20))},
        Rejected{"MegabyteUnknownType", R"({"type":")" + std::string(1 << 20, 'a') + R"("})",
                 "unknown request type \"" + std::string(64, 'a') +
                     "...\", expected one of \"create_session\", \"post_auth_message_response\", "
                     "\"start_session\", \"cancel_session\" at line 1, column " + std::to_string(10 + (1 << 20))},
        Rejected{"UnknownTypeCutBeforeACharacter", R"({"type":")" + std::string(63, 'a') + "\xc3\xa9" + R"("})",
                 "unknown request type \"" + std::string(63, 'a') +
                     "...\", expected one of \"create_session\", \"post_auth_message_response\", "
                     "\"start_session\", \"cancel_session\" at line 1, column 75"},
        // Not left to the reader, whose wording for it changed between its versions.
        Rejected{"EmptyPayload", "", "empty payload, expected a JSON object at line 1, column 1"},
        // The reader would skip it; JSON text has none.
        Rejected{"ByteOrderMark", "\xef\xbb\xbf{\"type\":\"cancel_session\"}",
                 "unexpected byte order mark at line 1, column 1"}),
    [](const auto &info) { return info.param.name; });

// The reader's own syntax messages: checked for kind and position, not for their wording.
struct Malformed {
  std::string name;
  std::string payload;
  // Looked for anywhere in the error text, so the wording around it is free to differ.
  std::string where;
};

// Prints the first 80 bytes, enough to recognise a case without flooding the output.
void PrintTo(const Malformed &c, std::ostream *os) { *os << c.name << ": " << c.payload.substr(0, 80); }

class DecodeMalformed : public testing::TestWithParam<Malformed> {};

// Besides kind and position this checks two promises about the text that hold whatever the
// payload: it is valid UTF-8 and shorter than 400 bytes.
TEST_P(DecodeMalformed, NamesThePosition) {
  auto decoded = decode_request(GetParam().payload);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, CodecError::Kind::Serialization);
  // On failure the whole text is shown, since the wording is not known beforehand.
  EXPECT_NE(decoded.error().text.find(GetParam().where), std::string::npos) << decoded.error().text;
  // The text ends up in an error line, which is UTF-8 whatever bytes the client sent, and short
  // whatever their number.
  EXPECT_TRUE(valid_utf8(decoded.error().text)) << decoded.error().text;
  EXPECT_LT(decoded.error().text.size(), 400u) << decoded.error().text.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodeMalformed,
    testing::Values(Malformed{"Empty", "", "line 1, column 1"},
                    Malformed{"JunkAfterTheObject", R"({"type":"cancel_session"}x)", "line 1, column 26"},
                    Malformed{"FormFeedAfterTheObject", "{\"type\":\"cancel_session\"}\f",
                              "line 1, column 26"},
                    Malformed{"UnterminatedOnLine2", "{\"type\":\n\"cancel_session\"", "line 2, column 17"},
                    Malformed{"TrailingComma", R"({"type":"cancel_session",})", "line 1, column 26"},
                    Malformed{"InvalidByteInAString", "{\"type\":\"\xff\"}", "line 1, column 10"},
                    Malformed{"TruncatedSequenceInAString", "{\"type\":\"\xe2\x82\"}", "line 1, column 12"},
                    Malformed{"TruncatedSequenceAfterTheObject", "{\"type\":\"cancel_session\"}\xc3",
                              "line 1, column 26"},
                    Malformed{"LoneSurrogateEscape", R"({"type":"\ud800"})", "line 1, column"},
                    // The reader quotes the string it was reading when it failed, all of it.
                    Malformed{"ControlCharacterAfterAMegabyte",
                              R"({"type":")" + std::string(1 << 20, 'a') + "\x01\"}",
                              "line 1, column " + std::to_string(10 + (1 << 20))}),
    [](const auto &info) { return info.param.name; });

// After its quotation of the input the reader may say what it expected, in quotes of its own: that
// part stays whole and outside the quotation, which is cut alone, whatever the quoted token's length
// (shorter than the cut, longer only with what follows it, or much longer).
TEST(DecodeQuotation, WhatTheReaderExpectedStaysWholeAfterACutQuotation) {
  const std::string expected_colon = "; expected ':'";
  // The quotation is the opening quote, the letters and 8 bytes for the control character, written
  // as <U+0001>. With 40 letters that makes 49 bytes and with 50 it makes 59, both within 64 and
  // kept whole, though 59 plus the expectation would exceed it. With 64 letters it is 73 and with
  // 2000 far more, so the quote and 63 letters remain, followed by "...".
  for (std::size_t length : {40u, 50u, 64u, 2000u}) {
    // A string where a colon belongs, ended by a control character.
    std::string token = "\"" + std::string(length, 'a');
    // The raw control character is not allowed in a JSON string, so the reader stops there with
    // the unfinished string as its last token.
    auto decoded = decode_request(R"({"type" )" + token + "\x01");
    ASSERT_FALSE(decoded.ok()) << length;
    const std::string &text = decoded.error().text;
    std::string quoted = token + "<U+0001>";
    std::string quotation = "last read: '" + (quoted.size() <= 64 ? quoted : quoted.substr(0, 64) + "...") + "'";
    // Guards the subtraction in the next check: the sizes are unsigned, and a shorter text would
    // wrap around and make `substr` throw.
    ASSERT_GE(text.size(), quotation.size() + expected_colon.size()) << text;
    // Compares the end of the text alone, leaving the reader's words before the quotation
    // unchecked.
    EXPECT_EQ(text.substr(text.size() - quotation.size() - expected_colon.size()), quotation + expected_colon)
        << length << ": " << text;
  }
}

TEST(Utf8, StrayBytesAreFoundAndReplaced) {
  struct Case {
    std::string text;
    bool valid;
    std::string replaced;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string bad = "\xef\xbf\xbd";
  // Each byte that is not part of a valid sequence gets a replacement of its own, so a broken
  // sequence of three bytes gives three. The two bytes e2 82 are cut off by the x, which itself
  // survives. c0 af is an overlong form of "/", ed a0 80 encodes the surrogate U+D800, and f4 90
  // 80 80 would be U+110000, just past the last code point. All have plausible lead and
  // continuation bytes, so looking at those alone would not find them.
  for (const Case &c :
       {Case{"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        Case{"\xff", false, bad}, Case{"a\xc3", false, "a" + bad}, Case{"\xe2\x82x", false, bad + bad + "x"},
        Case{"\xc0\xaf", false, bad + bad}, Case{"\xed\xa0\x80", false, bad + bad + bad},
        Case{"\xf4\x90\x80\x80", false, bad + bad + bad + bad}}) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced) << c.text;
  }
}

TEST(Encode, ResponsesAreExactCompactText) {
  EXPECT_EQ(encode_response(Success{}), R"({"type":"success"})");
  EXPECT_EQ(encode_response(Error{ErrorType::auth_error, "nope"}),
            R"({"type":"error","error_type":"auth_error","description":"nope"})");
  EXPECT_EQ(encode_response(Error{ErrorType::error, "say \"hi\"\nnow"}),
            R"({"type":"error","error_type":"error","description":"say \"hi\"\nnow"})");
  EXPECT_EQ(encode_response(AuthMessage{AuthMessageType::secret, "Password:"}),
            R"({"type":"auth_message","auth_message_type":"secret","auth_message":"Password:"})");
  EXPECT_EQ(encode_response(AuthMessage{AuthMessageType::info, "Grüß dich"}),
            R"({"type":"auth_message","auth_message_type":"info","auth_message":"Grüß dich"})");
  EXPECT_EQ(encode_response(AuthMessage{AuthMessageType::error, "x"}),
            R"({"type":"auth_message","auth_message_type":"error","auth_message":"x"})");
  EXPECT_EQ(encode_response(AuthMessage{AuthMessageType::visible, "7 + 2:"}),
            R"({"type":"auth_message","auth_message_type":"visible","auth_message":"7 + 2:"})");
}

TEST(Encode, EscapesOnlyWhatJsonRequires) {
  std::string all_controls;
  // Starts at 0 so that NUL is covered as well; appending single characters keeps it, where a C
  // string would end.
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  std::string out;
  append_json_string(out, all_controls + "\"\\/\x7f\xc3\xa9");
  EXPECT_EQ(
      out,
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
      "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\"");
}

TEST(Encode, RequestsRoundTripThroughTheDecoder) {
  // The answer without a value and the empty answer are both here because the encoder has to keep
  // them apart for the decoder to tell them apart. The user name holds a quote and a newline, so
  // escaping and unescaping have to agree.
  for (const Request &request : {Request{CreateSession{"k\"i\nwi"}}, Request{PostAuthMessageResponse{}},
                                 Request{PostAuthMessageResponse{""}},
                                 Request{StartSession{{"sh"}, {"A=1", "B="}}}, Request{CancelSession{}}}) {
    auto decoded = decode_request(encode_request(request));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded.value(), request);
  }
}

TEST(Encode, ResponsesRoundTripThroughTheClientDecoder) {
  for (const Response &response : {Response{Success{}}, Response{Error{ErrorType::auth_error, "nope"}},
                                   Response{AuthMessage{AuthMessageType::secret, "Password:"}}}) {
    auto decoded = decode_response(encode_response(response));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded.value(), response);
  }
  // An unknown message type makes decoding fail; it is not mapped to some default kind.
  EXPECT_FALSE(
      decode_response(R"({"type":"auth_message","auth_message_type":"loud","auth_message":"x"})").ok());
}

TEST(Errors, SystemErrorTextsCarryTheNumber) {
  // The numbers are those of Linux. For one the system has no text for, such as 4095, the number
  // appears twice: once in the system's own wording and once in the suffix.
  EXPECT_EQ(system_error_text(32), "Broken pipe (os error 32)");
  EXPECT_EQ(system_error_text(98), "Address already in use (os error 98)");
  EXPECT_EQ(system_error_text(4095), "Unknown error 4095 (os error 4095)");
}

// Requests can carry user names and answers to password prompts, so the trace name gives the kind
// and leaves the contents out. The first two cases put "secret" inside, and a name that included
// it would not match.
TEST(TraceNames, NameTheKindOnly) {
  EXPECT_EQ(trace_name(Request{CreateSession{"secret"}}), "CreateSession");
  EXPECT_EQ(trace_name(Request{PostAuthMessageResponse{"secret"}}), "PostAuthMessageResponse");
  EXPECT_EQ(trace_name(Request{StartSession{}}), "StartSession");
  EXPECT_EQ(trace_name(Request{CancelSession{}}), "CancelSession");
  EXPECT_EQ(trace_name(Response{Success{}}), "Success");
  EXPECT_EQ(trace_name(Response{Error{}}), "Error");
  EXPECT_EQ(trace_name(Response{AuthMessage{}}), "AuthMessage");
}

}  // namespace
}  // namespace lobby
