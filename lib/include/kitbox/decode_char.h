// The quoting engine's multibyte decoder: strict UTF-8 in UTF-8 locales, the system library's
// conversion elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

// Conversion state between calls: the bytes of a UTF-8 sequence cut short so far, or the system
// library's state in other locales. Zero-initialised means initial.
struct decode_state {
  std::mbstate_t system;
  unsigned char held_count;
  unsigned char held[3];
};

inline constexpr std::size_t decode_invalid = static_cast<std::size_t>(-1);
inline constexpr std::size_t decode_incomplete = static_cast<std::size_t>(-2);

// Decodes one character from at most length bytes. Returns the bytes consumed (counting only
// those not already held in state), 0 for the NUL character, decode_incomplete (state keeps the
// bytes) or decode_invalid (errno EILSEQ, or EINVAL for a state that holds no valid partial
// sequence). A null bytes pointer resets the state.
std::size_t decode_char(char32_t *out, const char *bytes, std::size_t length, decode_state *state);

bool decode_state_is_initial(const decode_state &state);

// True when the character-classification locale is anything but "C" or "POSIX".
bool locale_is_hard();
