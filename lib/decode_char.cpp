// decode_char: one character from a byte string, for the quoting engine and its quotation marks.
#include "kitbox/decode_char.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <uchar.h>

namespace {

// Decided on first use and kept: the engine must classify consistently for the whole process.
bool encoding_decided = false;
bool encoding_is_utf8 = false;

bool locale_encoding_is_utf8() {
  if (!encoding_decided) {
    encoding_is_utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    encoding_decided = true;
  }
  return encoding_is_utf8;
}

// Total length of the sequence a lead byte starts, or 0 when no sequence starts with it.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// The second byte's range is narrower after some lead bytes: it rules out overlong forms,
// surrogates and values above U+10FFFF.
bool utf8_continuation_fits(unsigned char lead, std::size_t position, unsigned char byte) {
  unsigned char low = 0x80, high = 0xBF;
  if (position == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

bool held_bytes_are_partial_sequence(const decode_state &state) {
  if (state.held_count > 3) return false;
  const std::size_t total = utf8_sequence_length(state.held[0]);
  if (total < 2 || state.held_count >= total) return false;
  for (std::size_t k = 1; k < state.held_count; ++k)
    if (!utf8_continuation_fits(state.held[0], k, state.held[k])) return false;
  return true;
}

std::size_t decode_utf8(char32_t *out, const unsigned char *bytes, std::size_t length, decode_state *state) {
  const std::size_t already_held = state->held_count;
  if (already_held != 0 && !held_bytes_are_partial_sequence(*state)) {
    errno = EINVAL;
    return decode_invalid;
  }
  unsigned char sequence[4];
  memcpy(sequence, state->held, already_held);
  std::size_t seen = already_held;
  std::size_t total = seen != 0 ? utf8_sequence_length(sequence[0]) : 0;
  for (std::size_t used = 0; total == 0 || seen < total; ++used) {
    if (used == length) {
      memcpy(state->held, sequence, seen);
      state->held_count = static_cast<unsigned char>(seen);
      return decode_incomplete;
    }
    const unsigned char byte = bytes[used];
    if (seen == 0) {
      total = utf8_sequence_length(byte);
      if (total == 0) {
        errno = EILSEQ;
        return decode_invalid;
      }
    } else if (!utf8_continuation_fits(sequence[0], seen, byte)) {
      errno = EILSEQ;
      return decode_invalid;
    }
    sequence[seen++] = byte;
  }
  char32_t value = total == 1 ? sequence[0] : sequence[0] & (0x7F >> total);
  for (std::size_t k = 1; k < total; ++k) value = (value << 6) | (sequence[k] & 0x3F);
  *out = value;
  state->held_count = 0;
  return value == 0 ? 0 : total - already_held;
}

std::size_t decode_with_system(char32_t *out, const char *bytes, std::size_t length, decode_state *state) {
  const std::size_t result = mbrtoc32(out, bytes, length, &state->system);
  if (result == static_cast<std::size_t>(-3)) abort();
  if (result == decode_invalid || result == decode_incomplete) {
    if (locale_is_hard()) return result;
    // In the "C" locale every byte is a character of its own.
    memset(&state->system, 0, sizeof state->system);
    *out = static_cast<unsigned char>(*bytes);
    return 1;
  }
  if (!mbsinit(&state->system)) memset(&state->system, 0, sizeof state->system);
  return result;
}

}  // namespace

bool decode_state_is_initial(const decode_state &state) {
  return state.held_count == 0 && mbsinit(&state.system) != 0;
}

std::size_t decode_char(char32_t *out, const char *bytes, std::size_t length, decode_state *state) {
  char32_t ignored;
  if (out == nullptr) out = &ignored;
  if (bytes == nullptr) {
    bytes = "";
    length = 1;
  }
  if (length == 0) return decode_incomplete;
  if (locale_encoding_is_utf8())
    return decode_utf8(out, reinterpret_cast<const unsigned char *>(bytes), length, state);
  return decode_with_system(out, bytes, length, state);
}

bool locale_is_hard() {
  const char *name = setlocale(LC_CTYPE, nullptr);
  if (name == nullptr || strlen(name) > 256) return false;
  return strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0;
}
