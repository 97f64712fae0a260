// Failures of reading or writing one frame.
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

}  // namespace lobby
