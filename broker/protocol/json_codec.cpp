// Request decoding drives the JSON reader through its event interface so that repeated members,
// member types, nesting depth and positions are all under our control; encoding is written by hand
// because the exact bytes matter.
#include "protocol/json_codec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "lobby/utf8.h"

namespace lobby {
namespace {

using json = nlohmann::json;

// How much of the input a rejection quotes: a client's mistake must not become a megabyte-long line.
constexpr std::size_t quoted_input_bytes = 64;

// The reader quotes input between single quotes (the last token it read, a number too large); all
// of it, however long. After the quotation it may say what it expected instead, with quotes of its
// own ("; expected ':'"), which must not be taken for the quotation's end: that part of the text
// then lost its end, or the quotation was cut inside the reader's own words.
std::string shorten_quoted_input(std::string text) {
  constexpr std::string_view expected = "'; expected ";
  // Enough for the longest kind of token it names.
  constexpr std::size_t expected_bytes = 48;
  std::size_t open = text.find('\'');
  std::size_t close = text.rfind('\'');
  std::size_t expectation = text.rfind(expected);
  if (expectation != std::string::npos && expectation > open && text.size() - expectation <= expected_bytes) {
    close = expectation;
  }
  if (open == std::string::npos || close <= open + 1) return text;
  std::string_view quoted = std::string_view(text).substr(open + 1, close - open - 1);
  return text.substr(0, open + 1) + excerpt(quoted, quoted_input_bytes) + text.substr(close);
}

// Lets the decoder know how far the JSON reader has read when it reports an event, which is just past
// the token the event is about.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  TrackedIterator(const char *at, const char **cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  TrackedIterator &operator++() {
    *cursor_ = ++at_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedIterator &other) const { return at_ == other.at_; }

 private:
  const char *at_;
  const char **cursor_;
};

// The members any request kind knows; everything else is skipped.
enum class Member { type, username, response, cmd, env, other };

Member member_named(std::string_view name) {
  if (name == "type") return Member::type;
  if (name == "username") return Member::username;
  if (name == "response") return Member::response;
  if (name == "cmd") return Member::cmd;
  if (name == "env") return Member::env;
  return Member::other;
}

std::string_view member_name(Member member) {
  static constexpr std::array<std::string_view, 6> names{"type", "username", "response",
                                                         "cmd",  "env",      "other"};
  return names[static_cast<std::size_t>(member)];
}

// The JSON type of a value.
enum class Shape { null, boolean, number, string, binary, object, array };

// As a rejection names it.
std::string_view shape_name(Shape shape) {
  static constexpr std::array<std::string_view, 7> names{"null",        "a boolean", "a number", "a string",
                                                         "binary data", "an object", "an array"};
  return names[static_cast<std::size_t>(shape)];
}

// One occurrence of a known member, reduced to what the kinds need to know about it.
struct Seen {
  std::size_t key_end = 0;    // where its name ended (for repeated members)
  std::size_t value_end = 0;  // where its value (or its first wrong element) ended (for wrong types)
  Shape shape = Shape::null;
  std::optional<Shape> stray_element;  // of an array: the type of its first element that is no string
  std::string text;                    // the string value
  std::vector<std::string> strings;    // the elements of an array of strings

  bool is_array_of_strings() const { return shape == Shape::array && !stray_element; }
};

class RequestEvents {
 public:
  RequestEvents(std::string_view payload, const char **cursor) : payload_(payload), cursor_(cursor) {}

  bool null() { return scalar(Shape::null, {}); }
  bool boolean(bool) { return scalar(Shape::boolean, {}); }
  bool number_integer(json::number_integer_t) { return scalar(Shape::number, {}); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Shape::number, {}); }
  bool number_float(json::number_float_t, const json::string_t &) { return scalar(Shape::number, {}); }
  bool string(json::string_t &value) { return scalar(Shape::string, value); }
  bool binary(json::binary_t &) { return scalar(Shape::binary, {}); }

  bool start_object(std::size_t) { return open(Shape::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Shape::array); }
  bool end_array() { return close(); }

  bool key(json::string_t &name) {
    if (depth_ == 1) {
      member_ = member_named(name);
      if (member_ != Member::other) {
        seen_[static_cast<std::size_t>(member_)].emplace_back().key_end = offset();
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) {
    std::string_view text = error.what();
    // The reader prefixes its own identifier ("[json.exception.parse_error.101] "); the rest says
    // what and where.
    if (!text.empty() && text.front() == '[') {
      auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // What it quotes of the input comes raw, and the input need not be valid UTF-8.
    failure_ = shorten_quoted_input(replace_invalid_utf8(text));
    // Only its syntax errors say where; a number out of range does not.
    if (!dynamic_cast<const nlohmann::detail::parse_error *>(&error)) *failure_ += where(offset());
    return false;
  }

  const std::optional<std::string> &failure() const { return failure_; }

  // A rejection at the reader's current position.
  CodecError reject_here(std::string_view what) const { return reject(what, offset()); }

  // After a complete, well-formed document: the request, or what keeps it from being one.
  Result<Request, CodecError> request() const {
    if (!top_is_object_) return reject("expected a JSON object", top_end_);
    auto type = single(Member::type);
    if (!type) return type.error();
    if (!type.value()) return reject("missing member \"type\"", end_);
    const Seen &tag = *type.value();
    if (tag.shape != Shape::string) return wrong_type(Member::type, tag, "a string");
    if (tag.text == "create_session") return create_session();
    if (tag.text == "post_auth_message_response") return post_auth_message_response();
    if (tag.text == "start_session") return start_session();
    if (tag.text == "cancel_session") return Request{CancelSession{}};
    std::string what = "unknown request type ";
    append_json_string(what, excerpt(tag.text, quoted_input_bytes));
    what +=
        ", expected one of \"create_session\", \"post_auth_message_response\", \"start_session\", "
        "\"cancel_session\"";
    return reject(what, tag.value_end);
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - payload_.data()); }

  Seen *current_member() {
    if (member_ == Member::other) return nullptr;
    return &seen_[static_cast<std::size_t>(member_)].back();
  }

  bool scalar(Shape shape, std::string_view value) {
    if (depth_ == 0) {
      top_end_ = offset();
      return true;
    }
    if (depth_ == 1) {
      if (Seen *seen = current_member()) {
        seen->shape = shape;
        seen->text = value;
        seen->value_end = offset();
      }
    } else if (depth_ == 2) {
      element(shape, value);
    }
    return true;
  }

  // A value directly inside a member's value; it counts only while that value is an array of strings.
  void element(Shape shape, std::string_view value) {
    Seen *seen = current_member();
    if (!seen || !seen->is_array_of_strings()) return;
    if (shape == Shape::string) {
      seen->strings.emplace_back(value);
    } else {
      seen->stray_element = shape;
      seen->value_end = offset();
    }
  }

  bool open(Shape shape) {
    if (++depth_ > max_nesting_depth) {
      failure_ = "nesting deeper than " + std::to_string(max_nesting_depth) + " levels" + where(offset());
      return false;
    }
    if (depth_ == 1) {
      top_is_object_ = shape == Shape::object;
      top_end_ = offset();
    } else if (depth_ == 2) {
      if (Seen *seen = current_member()) {
        seen->shape = shape;
        seen->value_end = offset();
      }
    } else if (depth_ == 3) {
      element(shape, {});
    }
    return true;
  }

  bool close() {
    if (--depth_ == 0) end_ = offset();
    return true;
  }

  std::string where(std::size_t at) const {
    std::string_view before = payload_.substr(0, at);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = before.rfind('\n');
    std::size_t column = line_start == std::string_view::npos ? at : at - line_start - 1;
    return " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  CodecError reject(std::string_view what, std::size_t at) const {
    return CodecError::serialization(std::string(what) + where(at));
  }

  CodecError wrong_type(Member member, const Seen &seen, std::string_view expected) const {
    std::string shown(shape_name(seen.shape));
    if (seen.stray_element) shown += " holding " + std::string(shape_name(*seen.stray_element));
    return reject("member \"" + std::string(member_name(member)) + "\" has the wrong type: " + shown +
                      ", expected " + std::string(expected),
                  seen.value_end);
  }

  // The member's one occurrence (null when absent), or the repeated-member rejection.
  Result<const Seen *, CodecError> single(Member member) const {
    const auto &all = seen_[static_cast<std::size_t>(member)];
    if (all.size() > 1)
      return reject("repeated member \"" + std::string(member_name(member)) + "\"", all[1].key_end);
    return all.empty() ? nullptr : &all.front();
  }

  Result<Request, CodecError> create_session() const {
    auto username = single(Member::username);
    if (!username) return username.error();
    if (!username.value()) return reject("missing member \"username\"", end_);
    if (username.value()->shape != Shape::string)
      return wrong_type(Member::username, *username.value(), "a string");
    return Request{CreateSession{username.value()->text}};
  }

  Result<Request, CodecError> post_auth_message_response() const {
    auto response = single(Member::response);
    if (!response) return response.error();
    PostAuthMessageResponse request;
    if (const Seen *seen = response.value()) {
      if (seen->shape == Shape::string) {
        request.response = seen->text;
      } else if (seen->shape != Shape::null) {
        return wrong_type(Member::response, *seen, "a string or null");
      }
    }
    return Request{std::move(request)};
  }

  Result<Request, CodecError> start_session() const {
    auto cmd = single(Member::cmd);
    if (!cmd) return cmd.error();
    auto env = single(Member::env);
    if (!env) return env.error();
    if (!cmd.value()) return reject("missing member \"cmd\"", end_);
    if (!cmd.value()->is_array_of_strings())
      return wrong_type(Member::cmd, *cmd.value(), "an array of strings");
    StartSession request{cmd.value()->strings, {}};
    if (const Seen *seen = env.value()) {
      if (!seen->is_array_of_strings()) return wrong_type(Member::env, *seen, "an array of strings");
      request.env = seen->strings;
    }
    return Request{std::move(request)};
  }

  std::string_view payload_;
  const char **cursor_;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::size_t top_end_ = 0;
  std::size_t end_ = 0;
  Member member_ = Member::other;
  std::array<std::vector<Seen>, 5> seen_;
  std::optional<std::string> failure_;
};

void append_request_body(std::string &out, const CreateSession &request) {
  out += R"("type":"create_session","username":)";
  append_json_string(out, request.username);
}

void append_request_body(std::string &out, const PostAuthMessageResponse &request) {
  out += R"("type":"post_auth_message_response","response":)";
  if (request.response) {
    append_json_string(out, *request.response);
  } else {
    out += "null";
  }
}

void append_string_array(std::string &out, const std::vector<std::string> &items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

void append_request_body(std::string &out, const StartSession &request) {
  out += R"("type":"start_session","cmd":)";
  append_string_array(out, request.cmd);
  out += R"(,"env":)";
  append_string_array(out, request.env);
}

void append_request_body(std::string &out, const CancelSession &) { out += R"("type":"cancel_session")"; }

void append_response_body(std::string &out, const Success &) { out += R"("type":"success")"; }

void append_response_body(std::string &out, const Error &response) {
  out += R"("type":"error","error_type":)";
  append_json_string(out, tag_value(response.error_type));
  out += R"(,"description":)";
  append_json_string(out, response.description);
}

void append_response_body(std::string &out, const AuthMessage &response) {
  out += R"("type":"auth_message","auth_message_type":)";
  append_json_string(out, tag_value(response.auth_message_type));
  out += R"(,"auth_message":)";
  append_json_string(out, response.auth_message);
}

std::optional<std::string> string_member(const json &object, const char *name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

template <class Enum, std::size_t N>
std::optional<Enum> enum_member(const json &object, const char *name, const std::array<Enum, N> &values) {
  auto text = string_member(object, name);
  if (!text) return std::nullopt;
  for (Enum value : values) {
    if (tag_value(value) == *text) return value;
  }
  return std::nullopt;
}

}  // namespace

Result<Request, CodecError> decode_request(std::string_view payload) {
  // The reader takes a NUL byte for the end of its input and would never look past it. JSON text
  // cannot hold one, not even inside a string.
  if (auto nul = payload.find('\0'); nul != std::string_view::npos) {
    const char *cursor = payload.data() + nul + 1;
    return RequestEvents(payload, &cursor).reject_here("unexpected NUL byte");
  }
  // The reader's own words for an empty input differ from one of its versions to the next, and they
  // reach the broker's error line.
  if (payload.empty())
    return CodecError::serialization("empty payload, expected a JSON object at line 1, column 1");
  // The reader skips a leading byte order mark, but a payload holds JSON text alone, which has none.
  if (payload.starts_with("\xef\xbb\xbf")) {
    const char *cursor = payload.data() + 1;
    return RequestEvents(payload, &cursor).reject_here("unexpected byte order mark");
  }
  const char *cursor = payload.data();
  RequestEvents events(payload, &cursor);
  bool parsed = json::sax_parse(TrackedIterator(payload.data(), &cursor),
                                TrackedIterator(payload.data() + payload.size(), &cursor), &events);
  if (!parsed) {
    return CodecError::serialization(events.failure().value_or("malformed JSON"));
  }
  return events.request();
}

void append_json_string(std::string &out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string encode_response(const Response &response) {
  std::string out = "{";
  std::visit([&out](const auto &kind) { append_response_body(out, kind); }, response);
  out += '}';
  return out;
}

std::string encode_request(const Request &request) {
  std::string out = "{";
  std::visit([&out](const auto &kind) { append_request_body(out, kind); }, request);
  out += '}';
  return out;
}

Result<Response, CodecError> decode_response(std::string_view payload) {
  json document = json::parse(payload, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return CodecError::serialization("response is not a JSON object");
  }
  auto type = string_member(document, "type");
  if (type == "success") return Response{Success{}};
  if (type == "error") {
    auto error_type =
        enum_member(document, "error_type", std::array{ErrorType::error, ErrorType::auth_error});
    auto description = string_member(document, "description");
    if (error_type && description) return Response{Error{*error_type, *description}};
  }
  if (type == "auth_message") {
    auto message_type = enum_member(document, "auth_message_type",
                                    std::array{AuthMessageType::visible, AuthMessageType::secret,
                                               AuthMessageType::info, AuthMessageType::error});
    auto message = string_member(document, "auth_message");
    if (message_type && message) return Response{AuthMessage{*message_type, *message}};
  }
  return CodecError::serialization("not a broker response: " + std::string(payload.substr(0, 200)));
}

}  // namespace lobby
