// The quoting engine in every style and flag combination: the measured length is the written
// length, the result is a prefix-consistent function of the buffer size, no byte lands past the
// given size (a guard region follows every buffer), a NUL is written exactly when there is room,
// escaping styles never emit a NUL byte, plain quoting keeps the text, and the slot wrapper gives
// the engine's result with the caller's errno intact. QUOTE_FUZZ_LOCALE picks the locale.
#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kitbox/quote.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t guard_size = 64;
constexpr unsigned char guard_byte = 0xA5;

struct Case {
  quoting_style style;
  std::uint32_t flags;
  const std::uint32_t *extra;
  std::string left, right, text;
  std::size_t text_length;  // text_runs_to_nul, or the text's size
};

std::size_t quote_into(std::vector<char> &buffer, std::size_t size, const Case &c) {
  buffer.assign(size + guard_size, static_cast<char>(guard_byte));
  return quote_into_buffer(size ? buffer.data() : nullptr, size, c.text.c_str(), c.text_length, c.style,
                           c.flags, c.extra, c.left.c_str(), c.right.c_str());
}

bool guard_intact(const std::vector<char> &buffer, std::size_t size) {
  for (std::size_t i = size; i < buffer.size(); ++i)
    if (static_cast<unsigned char>(buffer[i]) != guard_byte) return false;
  return true;
}

bool escapes_every_nul(const Case &c) {
  switch (c.style) {
    case plain:
    case shell_minimal:
    case shell_quoted:
      return false;
    case shell_escape_quoted:
      return !(c.flags & omit_outer_quotes);
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::setlocale(LC_ALL, QUOTE_FUZZ_LOCALE);
  return 0;
}

// Layout: style, flags, small buffer size, options byte (bit 0: length given, bit 1: extra set,
// bits 2-4: slot), 32 bytes of extra set, the left and right quote lengths (0-3) and texts, the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 38) return 0;
  std::uint32_t extra[8];
  std::memcpy(extra, data + 4, sizeof extra);
  Case c;
  c.style = static_cast<quoting_style>(data[0] % 11);
  c.flags = data[1] & 7;
  c.extra = (data[3] & 2) ? extra : nullptr;
  std::size_t small = data[2];
  int slot = (data[3] >> 2) & 7;
  std::size_t at = 38;
  auto take = [&](std::size_t n) {
    n = std::min(n, size - at);
    std::string piece(reinterpret_cast<const char *>(data + at), n);
    at += n;
    return piece.substr(0, piece.find('\0'));
  };
  c.left = take(data[36] % 4);
  c.right = take(data[37] % 4);
  c.text.assign(reinterpret_cast<const char *>(data + at), size - at);
  bool length_given = data[3] & 1;
  c.text_length = length_given ? c.text.size() : text_runs_to_nul;
  std::string seen = length_given ? c.text : std::string(c.text.c_str());

  std::vector<char> full;
  std::size_t measured = quote_into(full, 0, c);
  check(guard_intact(full, 0));
  check(quote_into(full, measured + 1, c) == measured);
  check(full[measured] == '\0' && guard_intact(full, measured + 1));
  std::string result(full.data(), measured);

  std::vector<char> part;
  check(quote_into(part, small, c) == measured);
  check(guard_intact(part, small));
  check(std::memcmp(part.data(), result.data(), std::min(small, measured)) == 0);
  if (measured < small) check(part[measured] == '\0');

  bool text_has_nul = seen.find('\0') != std::string::npos;
  if ((c.flags & drop_nul_bytes) || escapes_every_nul(c) || !text_has_nul)
    check(result.find('\0') == std::string::npos);
  if (c.style == plain) {
    std::string kept = seen;
    if (c.flags & drop_nul_bytes) std::erase(kept, '\0');
    check(result == kept);
  }

  // The slot wrapper reads up to the NUL and always drops NUL bytes.
  quote_options options{c.style, c.flags, {}, c.left.c_str(), c.right.c_str()};
  if (c.extra) std::memcpy(options.extra, extra, sizeof extra);
  errno = EXDEV;
  const char *slotted = quote_slot(slot, c.text.c_str(), &options);
  check(errno == EXDEV);
  Case slot_case = c;
  slot_case.flags |= drop_nul_bytes;
  slot_case.text_length = text_runs_to_nul;
  std::size_t slot_length = quote_into(full, 0, slot_case);
  check(std::strlen(slotted) == slot_length);
  check(quote_into(full, slot_length + 1, slot_case) == slot_length);
  check(std::memcmp(full.data(), slotted, slot_length + 1) == 0);
  check(quote_slot_size(slot) > slot_length);
  return 0;
}
