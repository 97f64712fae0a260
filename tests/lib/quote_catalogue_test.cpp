// Quotation marks from a message catalogue: a translated mark wins, an untranslated one still
// follows the locale's encoding.
#include <gtest/gtest.h>

#include <libintl.h>

#include <string>

#include "generated_locale.h"
#include "quote_check.h"
#include "kitbox/quote.h"

namespace {

using kitbox::quoting_tests::GeneratedLocale;
using kitbox::quoting_tests::rendered;

using TranslatedMarks = GeneratedLocale;

const std::string guillemet = "\xC2\xAB";       // «, from the catalogue
const std::string right_mark = "\xE2\x80\x99";  // ’, from the encoding

TEST_F(TranslatedMarks, EachMarkIsLookedUpOnItsOwn) {
  if (std::string(dgettext("portkit", "`")) != guillemet)
    GTEST_SKIP() << "the test catalogue could not be built (msgfmt)";
  EXPECT_EQ(quote_locale("abc"), guillemet + "abc" + right_mark);
  EXPECT_EQ(rendered("a" + right_mark, {locale_c_quotes}), guillemet + "a\\" + right_mark + right_mark);
}

}  // namespace

int main(int argc, char **argv) {
  bindtextdomain("portkit", TEST_CATALOGUES);
  return kitbox::quoting_tests::run_tests_in_generated_locale(argc, argv, "en_US.UTF-8");
}
