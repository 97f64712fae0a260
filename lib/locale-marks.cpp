// Quotation marks taken from the message catalogue or from what the locale's encoding can show.
#include "locale-marks.h"

#include <cstring>

#include "decode-char.h"
#include "i18n.h"

namespace {

bool locale_shows_typographic_quotes() {
  constexpr char left_single_quotation_mark[] = "\xE2\x80\x98";
  decode_state state{};
  char32_t character = 0;
  const std::size_t used = decode_char(&character, left_single_quotation_mark, 3, &state);
  return used == 3 && character == U'\u2018';
}

}  // namespace

const char *locale_quotation_mark(const char *msgid, quoting_style style) {
  const char *translation = portkit_(msgid);
  if (translation != msgid) return translation;
  if (locale_shows_typographic_quotes()) return msgid[0] == '`' ? "\xE2\x80\x98" : "\xE2\x80\x99";
  return style == locale_c_quotes ? "\"" : "'";
}
