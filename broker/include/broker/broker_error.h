// The broker's errors with their display text, and how a codec failure becomes one and the outcome of
// a request becomes a response.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "protocol/errors.h"
#include "protocol/messages.h"

namespace lobby {

struct BrokerError {
  enum class Kind { Message, Authentication, Protocol, Io };
  Kind kind;
  std::string text;

  static BrokerError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static BrokerError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // The text shown on standard error and in error responses.
  std::string display() const;
  bool operator==(const BrokerError &) const = default;
};

BrokerError to_broker_error(const CodecError &error);

// The error an exception stands for: running out of memory, or a system error, is kind Io with the
// system error text; anything else a Message with the exception's own text.
BrokerError exception_error(const std::exception &thrown);

// The response for the outcome of handling a request: no error is success.
Response to_response(const std::optional<BrokerError> &outcome);

}  // namespace lobby
