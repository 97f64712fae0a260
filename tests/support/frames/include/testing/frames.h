// Frames as a test writes them by hand: a length prefix announcing any length, whatever follows it;
// and a codec error shown by its kind and text when a comparison fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "protocol/errors.h"

namespace lobby {

inline void PrintTo(const CodecError &error, std::ostream *os) {
  constexpr const char *kinds[] = {"Serialization", "Io", "EndOfStream"};
  *os << kinds[static_cast<int>(error.kind)] << " \"" << error.text << '"';
}

}  // namespace lobby

namespace kitbox::testing {

// The 4 bytes that announce a payload of length, in the native order the protocol uses.
inline std::string length_prefix(std::uint32_t length) {
  std::string bytes(sizeof length, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

}  // namespace kitbox::testing
