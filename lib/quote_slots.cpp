// The numbered result buffers of quote_slot and the wrappers that fix a style.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kitbox/quote.h"
#include "kitbox/error.h"
#include "kitbox/xalloc.h"

// The wrappers here all end in quote_slot, which quotes into the slot's own buffer and, if the
// result did not fit, replaces the buffer and quotes again. The slots are shared by all callers
// without a lock, and the wrappers that take no number share slot 0, so two names in one message
// need different slot numbers.
quote_options default_quote_options = {locale_quotes, 0, {}, nullptr, nullptr};

namespace {

// A slot of size 0 with a null buffer is valid: its first quoting merely measures.
struct slot {
  std::uint64_t size;
  char *buffer;
};

// Slot 0 starts with a static buffer so that quoting one short name never allocates.
char slot0_buffer[256];
slot initial_slots[1] = {{sizeof slot0_buffer, slot0_buffer}};
slot *slots = initial_slots;
int slot_count = 1;

constexpr int minimum_grown_slot_count = 8;

void grow_slots(int wanted) {
  // Grows by half or up to the wanted slot, in long long so that wanted + 1 cannot overflow:
  // asking for slot 8 when 8 exist gives 12 slots.
  const long long grown = static_cast<long long>(slot_count) + slot_count / 2;
  long long new_count = grown > wanted + 1LL ? grown : wanted + 1LL;
  if (new_count < minimum_grown_slot_count) new_count = minimum_grown_slot_count;
  if (new_count > INT_MAX) report_out_of_memory();
  const std::size_t bytes = static_cast<std::size_t>(new_count) * sizeof(slot);
  // The initial array is static and cannot be reallocated, so slot 0 is copied. The text buffers
  // do not move, so results handed out earlier stay valid.
  if (slots == initial_slots) {
    slots = static_cast<slot *>(xmalloc(bytes));
    slots[0] = initial_slots[0];
  } else {
    slots = static_cast<slot *>(xrealloc(slots, bytes));
  }
  memset(slots + slot_count, 0, (new_count - slot_count) * sizeof(slot));
  slot_count = static_cast<int>(new_count);
}

std::size_t quote_into_slot(const slot &target, const char *text, const quote_options &options,
                            std::uint32_t flags) {
  return quote_into_buffer(target.buffer, target.size, text, text_runs_to_nul, options.style, flags,
                           options.extra, options.left_quote, options.right_quote);
}

constexpr std::uint32_t colon_bit = 1u << (':' % 32);
constexpr quote_options file_options = {shell_escape_quoted, 0, {}, nullptr, nullptr};
constexpr quote_options file_colon_options = {
    shell_escape_minimal, 0, {0, colon_bit, 0, 0, 0, 0, 0, 0}, nullptr, nullptr};

}  // namespace

char *quote_slot(int slot_number, const char *text, const quote_options *options) {
  const int saved_errno = errno;
  if (slot_number < 0) abort();
  // Must come before the reference is taken, because growing can move the vector.
  if (slot_number >= slot_count) grow_slots(slot_number);
  slot &target = slots[slot_number];
  const std::uint32_t flags = options->flags | drop_nul_bytes;
  const std::size_t length = quote_into_slot(target, text, *options, flags);
  // The length excludes the NUL: 255 fits slot 0's first buffer, 256 needs a new one of 257.
  if (length >= target.size) {
    target.size = length + 1;
    if (target.buffer != slot0_buffer) free(target.buffer);
    target.buffer = static_cast<char *>(xmalloc(target.size));
    quote_into_slot(target, text, *options, flags);
  }
  errno = saved_errno;
  return target.buffer;
}

int quote_slot_count() { return slot_count; }

std::size_t quote_slot_size(int slot_number) {
  return slot_number >= 0 && slot_number < slot_count ? slots[slot_number].size : 0;
}

char *quote_locale(const char *text) { return quote_slot(0, text, &default_quote_options); }
char *quote_locale_n(int slot_number, const char *text) {
  return quote_slot(slot_number, text, &default_quote_options);
}
char *quote_file(const char *text) { return quote_slot(0, text, &file_options); }
char *quote_file_n(int slot_number, const char *text) { return quote_slot(slot_number, text, &file_options); }
char *quote_file_colon(const char *text) { return quote_slot(0, text, &file_colon_options); }
