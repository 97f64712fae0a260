// Quoting of names in messages: the engine (quote_into_buffer) renders a text in one of eleven
// styles; numbered slots keep results alive for one message; wrappers fix the common styles.
#pragma once

#include <cstddef>
#include <cstdint>

enum quoting_style : std::uint32_t {
  plain = 0,
  shell_minimal = 1,
  shell_quoted = 2,
  shell_escape_minimal = 3,
  shell_escape_quoted = 4,
  c_string = 5,
  c_string_minimal = 6,
  backslash = 7,
  locale_quotes = 8,
  locale_c_quotes = 9,
  custom_quotes = 10,
};

enum quoting_flags : std::uint32_t {
  drop_nul_bytes = 0x1,
  omit_outer_quotes = 0x2,
  split_trigraphs = 0x4,
};

struct quote_options {
  quoting_style style;
  std::uint32_t flags;
  std::uint32_t extra[8];   // bit c set: byte c must be escaped or must force quoting
  const char *left_quote;   // custom_quotes only
  const char *right_quote;  // custom_quotes only
};

extern quote_options default_quote_options;

// Text length meaning "up to the terminating NUL".
inline constexpr std::size_t text_runs_to_nul = SIZE_MAX;

// Writes at most buffer_size bytes and a NUL only when the result is shorter than buffer_size;
// returns the length of the complete quoted form (buffer_size 0 only measures).
std::size_t quote_into_buffer(char *buffer, std::size_t buffer_size, const char *text,
                              std::size_t text_length, quoting_style style, std::uint32_t flags,
                              const std::uint32_t *extra, const char *left_quote, const char *right_quote);

// Quotes text into the numbered slot; the result stays valid until the slot is reused.
// errno is preserved.
char *quote_slot(int slot, const char *text, const quote_options *options);

char *quote_locale(const char *text);              // slot 0, default_quote_options
char *quote_locale_n(int slot, const char *text);  // given slot, default_quote_options
char *quote_file(const char *text);                // slot 0, shell_escape_quoted
char *quote_file_n(int slot, const char *text);    // given slot, shell_escape_quoted
char *quote_file_colon(const char *text);          // slot 0, shell_escape_minimal + ':'

// The slot vector's current extent, for callers that watch memory use.
int quote_slot_count();
std::size_t quote_slot_size(int slot);  // 0 for a slot that does not exist yet
