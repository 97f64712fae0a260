// Trace names and tag values of the broker's messages.
#include "protocol/messages.h"

#include "lobby/overloaded.h"

namespace lobby {

std::string_view trace_name(const Request &request) {
  return std::visit(
      Overloaded{
          [](const CreateSession &) { return std::string_view("CreateSession"); },
          [](const PostAuthMessageResponse &) { return std::string_view("PostAuthMessageResponse"); },
          [](const StartSession &) { return std::string_view("StartSession"); },
          [](const CancelSession &) { return std::string_view("CancelSession"); },
      },
      request);
}

std::string_view trace_name(const Response &response) {
  return std::visit(Overloaded{
                        [](const Success &) { return std::string_view("Success"); },
                        [](const Error &) { return std::string_view("Error"); },
                        [](const AuthMessage &) { return std::string_view("AuthMessage"); },
                    },
                    response);
}

std::string_view tag_value(ErrorType type) { return type == ErrorType::auth_error ? "auth_error" : "error"; }

std::string_view tag_value(AuthMessageType type) {
  switch (type) {
    case AuthMessageType::visible:
      return "visible";
    case AuthMessageType::secret:
      return "secret";
    case AuthMessageType::info:
      return "info";
    case AuthMessageType::error:
      return "error";
  }
  return "error";
}

}  // namespace lobby
