// UTF-8 checks for text that must stay valid UTF-8: command words, directory names, and error texts
// that quote bytes a client sent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace lobby {

// Length of the well-formed UTF-8 sequence at text[at], or 0 when none starts there (a stray or
// truncated byte, an overlong form, a UTF-16 surrogate, a code point past U+10FFFF).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xc2 && lead <= 0xdf ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;
  if (length <= 1) return length;
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xc0) != 0x80) return 0;
  }
  unsigned char second = byte(at + 1);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
      (lead == 0xf4 && second > 0x8f)) {
    return 0;
  }
  return length;
}

inline bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

// The start of text, at most max_bytes of it and cut where a sequence begins, followed by "..." when
// that leaves some out: how an error text quotes input of any length.
inline std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  for (std::size_t length; end < text.size(); end += length) {
    length = std::max<std::size_t>(1, utf8_sequence_length(text, end));
    if (end + length > max_bytes) break;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace lobby
