// quote_into_buffer: renders one text in one of the quoting styles, measuring and writing in a
// single pass.
#include "kitbox/quote.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "kitbox/decode_char.h"
#include "locale_marks.h"

namespace {

// Each call builds a quoting_engine whose run() opens the style's quotes in set_up, walks the text
// in quote_text and adds the closing quote. Output passes through write, which keeps counting once
// the buffer is full, so one walk both fills and measures. A form without outer quotes is tried
// first: a byte it cannot show bare sets restart_, and a nested call quotes the whole text again
// from the start of the same buffer. Shell text holding a single quote goes on as a mere
// measurement until it is known whether double quotes will do.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char c_escape_letter(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\v':
      return 'v';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return '\\';
  }
}

// The set is eight words of 32 bits, one bit for each byte value: ':' is 58, hence word 1, bit 26.
bool in_extra_set(const std::uint32_t *extra, unsigned char c) {
  return ((extra[c / 32] >> (c % 32)) & 1) != 0;
}

// Bytes that the shell treats specially inside a multibyte character's trailing bytes.
bool is_shell_special_trail(char c) { return c != '\0' && strchr("[\\^`|", c) != nullptr; }

// Bidirectional controls and zero-width characters: the C library counts them as printable, yet
// they reorder or hide what surrounds them, so a name holding one can read as another name.
// The styles that escape unprintable characters escape these too.
bool is_invisible_format_character(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

// What a byte is to the quoting styles before any multibyte decoding; each kind has one step.
enum class byte_kind : unsigned char {
  other,  // may begin a multibyte character
  plain,  // safe everywhere and compatible with both shell and C quoting
  nul,
  question_mark,
  control,       // has a C escape letter
  word_control,  // has a C escape letter and splits or ends a shell word
  backslash,
  brace,          // a shell reserved word when it stands alone
  word_start,     // special to the shell at the front of a word only
  space,          // special to the shell, yet compatible with C quoting
  shell_special,  // special to the shell everywhere
  single_quote,
};

constexpr std::array<byte_kind, 256> byte_kinds = [] {
  std::array<byte_kind, 256> kinds{};
  const auto mark = [&kinds](std::string_view bytes, byte_kind kind) {
    for (unsigned char c : bytes) kinds[c] = kind;
  };
  mark("%+,-./:]_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", byte_kind::plain);
  mark(std::string_view("\0", 1), byte_kind::nul);
  mark("?", byte_kind::question_mark);
  mark("\a\b\f\v", byte_kind::control);
  mark("\n\r\t", byte_kind::word_control);
  mark("\\", byte_kind::backslash);
  mark("{}", byte_kind::brace);
  mark("#~", byte_kind::word_start);
  mark(" ", byte_kind::space);
  mark("!\"$&()*;<=>[^`|", byte_kind::shell_special);
  mark("'", byte_kind::single_quote);
  return kinds;
}();

bool is_plain_byte(unsigned char c) { return byte_kinds[c] == byte_kind::plain; }

bool is_trigraph_end(char c) { return c != '\0' && strchr("!'()-/<=>", c) != nullptr; }

class quoting_engine {
 public:
  quoting_engine(char *buffer, std::size_t buffer_size, const char *text, std::size_t text_length,
                 quoting_style style, std::uint32_t flags, const std::uint32_t *extra, const char *left_quote,
                 const char *right_quote)
      : buffer_(buffer),
        buffer_size_(buffer_size),
        caller_buffer_size_(buffer_size),
        text_(text),
        text_length_(text_length),
        style_(style),
        flags_(flags),
        extra_(extra),
        left_quote_(left_quote != nullptr ? left_quote : ""),
        right_quote_(right_quote != nullptr ? right_quote : ""),
        omit_outer_quotes_((flags & omit_outer_quotes) != 0) {}

  // The loop body runs at most twice. With a buffer of 256 bytes, it's in shell_quoted style stops
  // writing at the quote; all its bytes are compatible, so a nested call writes "it's" in double
  // quotes. For it's$ the '$' rules that out, and a second round writes 'it'\''s$'.
  std::size_t run() {
    for (;;) {
      set_up();
      quote_text();
      if (restart_) return run_with_outer_quotes();
      // An empty word would vanish in a shell: it becomes ''.
      if (out_ == 0 && shell_style() && omit_outer_quotes_) return run_with_outer_quotes();
      if (shell_style() && !omit_outer_quotes_ && single_quote_seen_) {
        if (all_compatible_)
          return quote_into_buffer(buffer_, saved_buffer_size_, text_, text_length_, c_string, flags_, extra_,
                                   left_quote_, right_quote_);
        if (buffer_size_ == 0 && saved_buffer_size_ != 0) {
          // The measuring pass found no shorter form: write this one for real. A $'...' run
          // left open at its end must not carry over, or the written form would outgrow the
          // measured one.
          buffer_size_ = saved_buffer_size_;
          out_ = 0;
          dollar_run_pending_ = false;
          continue;
        }
      }
      break;
    }
    if (!omit_outer_quotes_) write_text(closing_quote_);
    // The NUL is not part of the returned length and is left out when the text fills the buffer,
    // so a result equal to or above the buffer size tells the caller that more room is needed.
    if (out_ < buffer_size_) buffer_[out_] = '\0';
    return out_;
  }

 private:
  bool shell_style() const { return style_ == shell_quoted; }

  // The shell styles collapse into shell_quoted and the two C styles into c_string; what set them
  // apart lives on in backslash_escapes_ and omit_outer_quotes_. A second round of run() arrives
  // here with the collapsed style and relies on backslash_escapes_ being left untouched.
  void set_up() {
    switch (style_) {
      case plain:
        // This style has no quotes to omit; with the flag left set, a byte of the extra set would
        // restart the whole text.
        omit_outer_quotes_ = false;
        break;
      case shell_minimal:
        omit_outer_quotes_ = true;
        set_up_shell_quotes();
        break;
      case shell_escape_minimal:
        backslash_escapes_ = true;
        omit_outer_quotes_ = true;
        set_up_shell_quotes();
        break;
      case shell_escape_quoted:
        if (!omit_outer_quotes_) backslash_escapes_ = true;
        set_up_shell_quotes();
        break;
      case shell_quoted:
        set_up_shell_quotes();
        break;
      case c_string_minimal:
        style_ = c_string;
        omit_outer_quotes_ = true;
        set_up_c_quotes();
        break;
      case c_string:
        set_up_c_quotes();
        break;
      case backslash:
        backslash_escapes_ = true;
        omit_outer_quotes_ = false;
        break;
      case locale_quotes:
      case locale_c_quotes:
        set_up_locale_quotes();
        break;
      case custom_quotes:
        set_up_custom_quotes();
        break;
      default:
        abort();
    }
  }

  void set_up_shell_quotes() {
    style_ = shell_quoted;
    if (!omit_outer_quotes_) write('\'');
    closing_quote_ = "'";
  }

  void set_up_c_quotes() {
    if (!omit_outer_quotes_) write('"');
    backslash_escapes_ = true;
    closing_quote_ = "\"";
  }

  void set_up_locale_quotes() {
    const quotation_marks marks = locale_quotation_marks(style_);
    left_quote_ = marks.left;
    right_quote_ = marks.right;
    set_up_custom_quotes();
  }

  void set_up_custom_quotes() {
    if (!omit_outer_quotes_) write_text(left_quote_);
    backslash_escapes_ = true;
    closing_quote_ = right_quote_;
  }

  // The outer quotes protect everything the minimal form had to avoid, so the extra set and the
  // omission are dropped.
  std::size_t run_with_outer_quotes() const {
    // Since set_up has merged the shell styles, backslash_escapes_ is what tells that the escaping
    // one must be resumed. The style passed on is never a minimal one, and give_up is reached only
    // while quotes are omitted, so the nesting ends.
    const quoting_style style = shell_style() && backslash_escapes_ ? shell_escape_quoted : style_;
    return quote_into_buffer(buffer_, caller_buffer_size_, text_, text_length_, style,
                             flags_ & ~std::uint32_t{omit_outer_quotes}, nullptr, left_quote_, right_quote_);
  }

  void write(char c) {
    if (out_ < buffer_size_) buffer_[out_] = c;
    ++out_;
  }

  void write_text(const char *text) {
    while (*text != '\0') write(*text++);
  }

  bool at_end(std::size_t i) const {
    return text_length_ == text_runs_to_nul ? text_[i] == '\0' : i >= text_length_;
  }

  void measure_text() {
    if (text_length_ == text_runs_to_nul) text_length_ = strlen(text_);
  }

  // False when the minimal form gave up and the text must be quoted again with outer quotes.
  bool escape_start() {
    if (omit_outer_quotes_) {
      give_up();
      return false;
    }
    escaping_ = true;
    // Shell escapes work only inside $'...', so the open single quote is closed and such a run
    // begun; consecutive escapes share it. A newline between a and b gives 'a'$'\n''b', where
    // escape_end wrote the '' before b: one quote ends the run, the other reopens ordinary
    // quoting.
    if (shell_style() && !dollar_run_pending_) {
      write_text("'$'");
      dollar_run_pending_ = true;
    }
    write('\\');
    return true;
  }

  void escape_end() {
    if (dollar_run_pending_ && !escaping_) {
      write_text("''");
      dollar_run_pending_ = false;
    }
  }

  int give_up() {
    restart_ = true;
    return byte_done;
  }

  // With a closing quote of several bytes memcmp could read past the end of the text, so the true
  // length is needed first. For a one-byte quote the test of the first byte has settled it, and
  // measuring the text is spared.
  bool begins_with_closing_quote(std::size_t i) {
    if (text_[i] != closing_quote_[0]) return false;
    const std::size_t length = strlen(closing_quote_);
    if (length > 1) measure_text();
    if (text_length_ != text_runs_to_nul && i + length > text_length_) return false;
    return memcmp(text_ + i, closing_quote_, length) == 0;
  }

  void quote_text() {
    // Fixed by the set-up for the whole pass.
    watch_closing_quote_ = backslash_escapes_ && !shell_style() && closing_quote_[0] != '\0';
    // Inside shell quotes the extra set has no effect, as the quotes protect those bytes already.
    // Where outer quotes are omitted a member forces quoting, and in the other escaping styles it
    // gets a backslash.
    check_extra_set_ = extra_ != nullptr && ((backslash_escapes_ && !shell_style()) || omit_outer_quotes_);
    const bool plain_bytes_need_no_checks = !watch_closing_quote_ && !check_extra_set_;
    for (std::size_t i = 0; !at_end(i) && !restart_; ++i) {
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (plain_bytes_need_no_checks && is_plain_byte(c)) {
        escaping_ = false;
        escape_end();
        write(static_cast<char>(c));
      } else {
        quote_byte_at(i);
      }
    }
  }

  // The steps for the kinds of bytes return the byte still to be written, which the extra set or
  // a closing quote may yet have escaped, or this when they wrote what they had to or gave up.
  static constexpr int byte_done = -1;

  // Leaves i at the last byte this step consumed.
  void quote_byte_at(std::size_t &i) {
    escaping_ = false;
    right_quote_here_ = false;
    compatible_ = false;
    if (watch_closing_quote_ && begins_with_closing_quote(i)) {
      if (omit_outer_quotes_) {
        give_up();
        return;
      }
      right_quote_here_ = true;
    }
    const int pending = quote_byte_of_its_kind(i);
    if (pending != byte_done) store_checking_extra_set(static_cast<unsigned char>(pending));
  }

  int quote_byte_of_its_kind(std::size_t &i) {
    const unsigned char c = static_cast<unsigned char>(text_[i]);
    switch (byte_kinds[c]) {
      case byte_kind::plain:
        [[likely]] compatible_ = true;
        return c;
      case byte_kind::other:
        quote_other_character(i);
        return byte_done;
      case byte_kind::nul:
        return quote_nul(i);
      case byte_kind::question_mark:
        return quote_question_mark(i);
      case byte_kind::word_control:
        if (shell_style() && omit_outer_quotes_) return give_up();
        return quote_with_escape_letter(c);
      case byte_kind::control:
        return quote_with_escape_letter(c);
      case byte_kind::backslash:
        return quote_backslash();
      case byte_kind::brace:
        return i == 0 && at_end(1) ? quote_shell_special(c, true) : c;
      case byte_kind::word_start:
        // A comment or a home-directory word.
        return i == 0 ? quote_shell_special(c, true) : c;
      case byte_kind::space:
        return quote_shell_special(c, true);
      case byte_kind::shell_special:
        return quote_shell_special(c, false);
      case byte_kind::single_quote:
        return quote_single_quote();
    }
    return c;
  }

  int quote_nul(std::size_t i) {
    if (!backslash_escapes_) return (flags_ & drop_nul_bytes) != 0 ? byte_done : '\0';
    if (!escape_start()) return byte_done;
    // \0 followed by a digit would read as a longer octal escape.
    if (!shell_style() && !at_end(i + 1) && is_digit(text_[i + 1])) write_text("00");
    return '0';
  }

  bool begins_trigraph(std::size_t i) const {
    return !at_end(i + 1) && text_[i + 1] == '?' && !at_end(i + 2) && is_trigraph_end(text_[i + 2]);
  }

  // Leaves i at the last byte this step consumed.
  int quote_question_mark(std::size_t &i) {
    if (shell_style()) {
      if (omit_outer_quotes_) return give_up();
    } else if (style_ == c_string && (flags_ & split_trigraphs) != 0 && begins_trigraph(i)) {
      if (omit_outer_quotes_) return give_up();
      write_text("?\"\"?");
      i += 2;
    }
    return static_cast<unsigned char>(text_[i]);
  }

  int quote_with_escape_letter(unsigned char c) {
    if (!backslash_escapes_) return c;
    if (escape_start()) store(static_cast<unsigned char>(c_escape_letter(c)));
    return byte_done;
  }

  int quote_backslash() {
    if (shell_style()) {
      if (omit_outer_quotes_) return give_up();
    } else if (!(backslash_escapes_ && omit_outer_quotes_ && closing_quote_[0] != '\0')) {
      return quote_with_escape_letter('\\');
    }
    store('\\');
    return byte_done;
  }

  // compatible: whether the byte would read the same in C quotes.
  int quote_shell_special(unsigned char c, bool compatible) {
    compatible_ = compatible;
    if (shell_style() && omit_outer_quotes_) return give_up();
    return c;
  }

  int quote_single_quote() {
    single_quote_seen_ = true;
    compatible_ = true;
    if (shell_style()) {
      if (omit_outer_quotes_) return give_up();
      if (buffer_size_ != 0 && saved_buffer_size_ == 0) {
        // From here on only measure: the whole text may yet come out in double quotes.
        saved_buffer_size_ = buffer_size_;
        buffer_size_ = 0;
      }
      write_text("'\\'");
    }
    return '\'';
  }

  // For a closing quote met in the text, the backslash goes before its first byte only. A colon in
  // the extra set of a minimal shell style makes escape_start give up, so a:b ends as 'a:b'.
  void store_checking_extra_set(unsigned char c) {
    const bool escape_for_extra_set = check_extra_set_ && in_extra_set(extra_, c);
    if ((escape_for_extra_set || right_quote_here_) && !escape_start()) return;
    store(c);
  }

  void store(unsigned char c) {
    escape_end();
    write(static_cast<char>(c));
    if (!compatible_) all_compatible_ = false;
  }

  struct character_extent {
    std::size_t length;
    bool printable;
  };

  character_extent find_character(std::size_t i) {
    if (MB_CUR_MAX == 1) return {1, isprint(static_cast<unsigned char>(text_[i])) != 0};
    measure_text();
    character_extent extent{0, true};
    decode_state state{};
    do {
      char32_t character = 0;
      const std::size_t start = i + extent.length;
      const std::size_t used = decode_char(&character, text_ + start, text_length_ - start, &state);
      if (used == 0) break;
      // An invalid byte at the front leaves length 0, raised to 1 at the end, so it is escaped
      // alone and decoding starts afresh after it.
      if (used == decode_invalid) {
        extent.printable = false;
        break;
      }
      // The character is cut off by the end of the text: the bytes up to there, or up to a NUL,
      // form one unprintable unit.
      if (used == decode_incomplete) {
        extent.printable = false;
        while (i + extent.length < text_length_ && text_[i + extent.length] != '\0') ++extent.length;
        break;
      }
      // Outside quotes, a shell that reads byte by byte could take such a trailing byte for a
      // special character.
      if (shell_style() && omit_outer_quotes_)
        for (std::size_t k = 1; k < used; ++k)
          if (is_shell_special_trail(text_[start + k])) {
            give_up();
            return extent;
          }
      if (iswprint(static_cast<wint_t>(character)) == 0 ||
          (backslash_escapes_ && is_invisible_format_character(character)))
        extent.printable = false;
      extent.length += used;
    } while (!decode_state_is_initial(state));
    if (extent.length == 0) extent.length = 1;
    return extent;
  }

  void quote_other_character(std::size_t &i) {
    const character_extent extent = find_character(i);
    if (restart_) return;
    compatible_ = extent.printable;
    if (extent.length == 1 && (extent.printable || !backslash_escapes_))
      return store_checking_extra_set(static_cast<unsigned char>(text_[i]));
    for (std::size_t k = 0; k < extent.length; ++k) {
      const unsigned char byte = static_cast<unsigned char>(text_[i + k]);
      if (backslash_escapes_ && !extent.printable) {
        if (!escape_start()) return;
        // Three octal digits are written each time, so that a digit after them is not drawn in:
        // byte 27 becomes \033, and U+200E in UTF-8 becomes \342\200\216.
        write(static_cast<char>('0' + (byte >> 6)));
        write(static_cast<char>('0' + ((byte >> 3) & 7)));
        write(static_cast<char>('0' + (byte & 7)));
      } else {
        escape_end();
        if (k == 0 && right_quote_here_) write('\\');
        write(static_cast<char>(byte));
      }
    }
    if (!compatible_) all_compatible_ = false;
    i += extent.length - 1;
  }

  char *buffer_;
  // Falls to 0 when a shell text switches to measuring; caller_buffer_size_ keeps the original for
  // a nested call.
  std::size_t buffer_size_;
  const std::size_t caller_buffer_size_;
  const char *text_;
  std::size_t text_length_;
  quoting_style style_;
  const std::uint32_t flags_;
  const std::uint32_t *extra_;
  const char *left_quote_;
  const char *right_quote_;

  std::size_t out_ = 0;
  const char *closing_quote_ = "";
  bool backslash_escapes_ = false;
  bool omit_outer_quotes_;
  bool single_quote_seen_ = false;
  bool all_compatible_ = true;
  // Nonzero also records that the switch to measuring was made, which keeps the second round
  // writing past a single quote.
  std::size_t saved_buffer_size_ = 0;
  bool dollar_run_pending_ = false;
  bool restart_ = false;
  bool watch_closing_quote_ = false;
  bool check_extra_set_ = false;
  // Per byte:
  bool escaping_ = false;
  bool right_quote_here_ = false;
  bool compatible_ = false;
};

}  // namespace

std::size_t quote_into_buffer(char *buffer, std::size_t buffer_size, const char *text,
                              std::size_t text_length, quoting_style style, std::uint32_t flags,
                              const std::uint32_t *extra, const char *left_quote, const char *right_quote) {
  return quoting_engine(buffer, buffer_size, text, text_length, style, flags, extra, left_quote, right_quote)
      .run();
}
