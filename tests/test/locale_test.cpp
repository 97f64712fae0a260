// The locale from the environment: collation for < and >, and the quotation marks and escapes
// of diagnostics in a UTF-8 locale.
#include <gtest/gtest.h>

#include <string>

#include "test_runner.h"

using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;

namespace {

run_options locale_options(const std::string &name, const std::string &locale_path = {}) {
  run_options options;
  options.env = {"LC_ALL=" + name, "LANGUAGE"};
  if (!locale_path.empty()) options.env.push_back("LOCPATH=" + locale_path);
  return options;
}

}  // namespace

TEST(Locale, OrderingFollowsTheCollation) {
  temp_dir locales;
  kitbox::testing::run_result built =
      run_program({"localedef", "-i", "en_US", "-f", "UTF-8", locales / "en_US.UTF-8"});
  if (built.status != 0) GTEST_SKIP() << "cannot build the en_US.UTF-8 locale: " << built.err;
  run_options english = locale_options("en_US.UTF-8", locales.path());
  // Alphabetical order first, case second; byte order would put every capital first.
  expect_cases(
      {
          {{"a", "<", "B"}, 0, ""},
          {{"B", ">", "a"}, 0, ""},
          {{"B", "<", "a"}, 1, ""},
          {{"a", "<", "b"}, 0, ""},
          // Equality stays byte for byte.
          {{"a", "=", "A"}, 1, ""},
          {{"a", "!=", "A"}, 0, ""},
      },
      english);
  expect_cases({
      {{"a", "<", "B"}, 1, ""},
      {{"B", "<", "a"}, 0, ""},
  });
}

TEST(Locale, DiagnosticsInAUtf8Locale) {
  run_options utf8 = locale_options("C.UTF-8");
  expect_cases(
      {
          {{"a", "b", "c", "d", "e"}, 2, "extra argument \u2018b\u2019"},
          {{"\xc3\xa9", "-eq", "1"}, 2, "invalid integer \u2018\xc3\xa9\u2019"},
          {{"\xff", "-eq", "1"}, 2, "invalid integer \u2018\\377\u2019"},
          {{"it's", "-eq", "1"}, 2, "invalid integer \u2018it's\u2019"},
          {{"-\xc3\xa9", "x"}, 2, "missing argument after \u2018x\u2019"},
          // A right-to-left override would make the name read "reporths.txt".
          {{"report\u202etxt.sh", "-eq", "1"}, 2, "invalid integer \u2018report\\342\\200\\256txt.sh\u2019"},
      },
      utf8);
}

TEST(Locale, DiagnosticsInTheCLocale) {
  expect_cases({
      {{"\xc3\xa9", "-eq", "1"}, 2, "invalid integer '\\303\\251'"},
      {{"it's", "-eq", "1"}, 2, "invalid integer 'it\\'s'"},
      {{"a\nb", "-eq", "1"}, 2, "invalid integer 'a\\nb'"},
      {{"a\\b", "-eq", "1"}, 2, "invalid integer 'a\\\\b'"},
  });
}
