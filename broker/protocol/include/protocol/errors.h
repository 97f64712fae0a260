// Failures of reading or writing one frame, and the text of a system error.
#pragma once

#include <string>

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

// "<description> (os error <n>)" for a system error number.
std::string system_error_text(int error_number);

}  // namespace lobby
