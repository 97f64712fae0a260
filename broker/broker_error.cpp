#include "broker_error.h"

namespace lobby {

std::string BrokerError::display() const {
  switch (kind) {
    case Kind::Message:
      return text;
    case Kind::Authentication:
      return "authentication error: " + text;
    case Kind::Protocol:
      return "protocol error: " + text;
    case Kind::Io:
      return "i/o error: " + text;
  }
  return text;
}

BrokerError to_broker_error(const CodecError &error) {
  switch (error.kind) {
    case CodecError::Kind::Serialization:
      return {BrokerError::Kind::Protocol, error.text};
    case CodecError::Kind::Io:
      return {BrokerError::Kind::Io, error.text};
    case CodecError::Kind::EndOfStream:
      break;
  }
  return {BrokerError::Kind::Io, "EOF"};
}

Response to_response(const std::optional<BrokerError> &outcome) {
  if (!outcome) return Success{};
  if (outcome->kind == BrokerError::Kind::Authentication) return Error{ErrorType::auth_error, outcome->text};
  return Error{ErrorType::error, outcome->display()};
}

}  // namespace lobby
