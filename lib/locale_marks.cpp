// Quotation marks taken from the message catalogue or from what the locale's encoding can show.
#include "locale_marks.h"

#include "kitbox/decode_char.h"
#include "kitbox/i18n.h"

namespace {

bool locale_shows_typographic_quotes() {
  constexpr char left_single_quotation_mark[] = "\xE2\x80\x98";
  decode_state state{};
  char32_t character = 0;
  const std::size_t used = decode_char(&character, left_single_quotation_mark, 3, &state);
  return used == 3 && character == U'\u2018';
}

}  // namespace

quotation_marks locale_quotation_marks(quoting_style style) {
  // TRANSLATORS: the opening quotation mark around names in messages; translate it into the
  // left mark of your language (for example, U+201E or U+00AB).
  const char *const left_msgid = N_("`");
  // TRANSLATORS: the closing quotation mark that matches the opening one.
  const char *const right_msgid = N_("'");
  quotation_marks marks{portkit_(left_msgid), portkit_(right_msgid)};
  const bool left_untranslated = marks.left == left_msgid;
  const bool right_untranslated = marks.right == right_msgid;
  if (!left_untranslated && !right_untranslated) return marks;
  const char *const fallback = style == locale_c_quotes ? "\"" : "'";
  const bool typographic = locale_shows_typographic_quotes();
  if (left_untranslated) marks.left = typographic ? "\xE2\x80\x98" : fallback;
  if (right_untranslated) marks.right = typographic ? "\xE2\x80\x99" : fallback;
  return marks;
}
