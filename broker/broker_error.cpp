/*
 * Carries failures from their source to the client's reply: codec errors and caught exceptions
 * become a BrokerError, and an outcome becomes a Response. The text stays bare until display()
 * adds the prefix for its kind.
 */
#include "broker/broker_error.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "lobby/system_error.h"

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
  // Reached only when kind matches no case above.
  return text;
}

BrokerError to_broker_error(const CodecError &error) {
  switch (error.kind) {
    case CodecError::Kind::Serialization:
      return {BrokerError::Kind::Protocol, error.text};
    case CodecError::Kind::Io:
      return {BrokerError::Kind::Io, error.text};
    case CodecError::Kind::EndOfStream:
      // The codec's text is dropped here; display() gives "i/o error: EOF".
      break;
  }
  return {BrokerError::Kind::Io, "EOF"};
}

BrokerError exception_error(const std::exception &thrown) {
  if (dynamic_cast<const std::bad_alloc *>(&thrown)) return BrokerError::io(system_error_text(ENOMEM));
  // Only in the system category is the code an errno value; other categories keep their what()
  // text.
  if (const auto *system = dynamic_cast<const std::system_error *>(&thrown);
      system && system->code().category() == std::system_category()) {
    return BrokerError::io(system_error_text(system->code().value()));
  }
  return BrokerError::message(thrown.what());
}

Response to_response(const std::optional<BrokerError> &outcome) {
  if (!outcome) return Success{};
  // Sent without display()'s prefix, since auth_error already tells the kind.
  if (outcome->kind == BrokerError::Kind::Authentication) return Error{ErrorType::auth_error, outcome->text};
  return Error{ErrorType::error, outcome->display()};
}

}  // namespace lobby
