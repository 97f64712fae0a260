// Failures of the broker: codec failures of one frame, broker errors with their display text, and how
// one becomes the other and an outcome becomes a response.
#pragma once

#include <optional>
#include <string>

#include "protocol/messages.h"

namespace lobby {

struct CodecError {
  enum class Kind { Serialization, Io, EndOfStream };
  Kind kind;
  std::string text;  // empty for EndOfStream

  static CodecError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static CodecError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static CodecError end_of_stream() { return {Kind::EndOfStream, {}}; }
  bool operator==(const CodecError &) const = default;
};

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

// "<description> (os error <n>)" for a system error number.
std::string system_error_text(int error_number);

BrokerError to_broker_error(const CodecError &error);

// The response for the outcome of handling a request: no error is success.
Response to_response(const std::optional<BrokerError> &outcome);

}  // namespace lobby
