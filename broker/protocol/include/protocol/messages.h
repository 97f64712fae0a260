// The requests a login front-end sends and the responses the broker returns, with their trace names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lobby {

struct CreateSession {
  std::string username;
  bool operator==(const CreateSession &) const = default;
};

struct PostAuthMessageResponse {
  std::optional<std::string> response;  // absent is not the same as empty
  bool operator==(const PostAuthMessageResponse &) const = default;
};

struct StartSession {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  bool operator==(const StartSession &) const = default;
};

struct CancelSession {
  bool operator==(const CancelSession &) const = default;
};

using Request = std::variant<CreateSession, PostAuthMessageResponse, StartSession, CancelSession>;

enum class ErrorType { error, auth_error };
enum class AuthMessageType { visible, secret, info, error };

struct Success {
  bool operator==(const Success &) const = default;
};

struct Error {
  ErrorType error_type = ErrorType::error;
  std::string description;
  bool operator==(const Error &) const = default;
};

struct AuthMessage {
  AuthMessageType auth_message_type = AuthMessageType::visible;
  std::string auth_message;
  bool operator==(const AuthMessage &) const = default;
};

using Response = std::variant<Success, Error, AuthMessage>;

// The kind's name only, never its members: safe to print for any message.
std::string_view trace_name(const Request &request);
std::string_view trace_name(const Response &response);

// The JSON tag values of the enumerations.
std::string_view tag_value(ErrorType type);
std::string_view tag_value(AuthMessageType type);

}  // namespace lobby
