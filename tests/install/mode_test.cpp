// compile_mode and adjust_mode: the modes and mentioned bits of numeric and symbolic
// modes, for files and directories, from various starting modes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "install/mode.h"

namespace {

// Feeds a table of mode texts through compile_mode and passes each resulting change list to
// adjust_mode with a starting mode and a directory flag, then compares both the returned mode and
// the mask written through the last argument. Two more tests need only compile_mode and tell a
// refused text from an accepted one by a null result. The list belongs to the caller, which
// releases it with free.
struct adjust_case {
  const char *text;
  mode_t initial;
  bool directory;
  mode_t mode;
  mode_t mentioned;
};

// Eight bytes hold seven octal digits and the terminator; the largest starting mode in the table,
// 06777, takes four.
std::string octal_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

class AdjustMode : public testing::TestWithParam<adjust_case> {};

TEST_P(AdjustMode, ModeAndMentionedBits) {
  const adjust_case &c = GetParam();
  mode_change *changes = compile_mode(c.text);
  // Stops here on a refused text, so adjust_mode is not run on a null list.
  ASSERT_NE(changes, nullptr) << c.text;
  mode_t mentioned = 0;
  EXPECT_EQ(adjust_mode(c.initial, c.directory, changes, &mentioned), c.mode) << c.text;
  EXPECT_EQ(mentioned, c.mentioned) << c.text;
  std::free(changes);
}

// "755" on a directory of mode 06000 gives 06755 and mentions 01777, that is 07777 without the
// set-id bits; "00755" mentions all of 07777 and clears them. "o=g,g-w" from 0670 goes by way of
// 0677 to 0657, because clauses apply in order.
INSTANTIATE_TEST_SUITE_P(
    Table, AdjustMode,
    testing::Values(
        // numeric: fewer than five digits leave unnamed set-id bits of directories alone
        adjust_case{"644", 0, false, 0644, 07777}, adjust_case{"755", 06000, true, 06755, 01777},
        adjust_case{"2755", 04000, true, 06755, 03777}, adjust_case{"00755", 06000, true, 0755, 07777},
        adjust_case{"755", 06000, false, 0755, 07777},
        // symbolic
        adjust_case{"u=rwx,go=rx", 0, false, 0755, 07777}, adjust_case{"a=rX", 0, false, 0444, 07777},
        adjust_case{"a=rX", 0, true, 0555, 01777}, adjust_case{"a=r,a+X", 0100, false, 0444, 07777},
        adjust_case{"+X", 0100, false, 0111, 0111}, adjust_case{"+X", 0, false, 0, 0},
        adjust_case{"go-w", 0777, false, 0755, 0022}, adjust_case{"u+s", 0, false, 04000, 04000},
        adjust_case{"g+s", 0, true, 02000, 02000}, adjust_case{"o+s", 0, false, 0, 0},
        adjust_case{"+t", 0, false, 01000, 01000}, adjust_case{"g=u", 0640, false, 0660, 02070},
        adjust_case{"o=g,g-w", 0670, false, 0657, 01027}, adjust_case{"u=rw-w+x", 0, false, 0500, 04700},
        adjust_case{"=", 0777, false, 0, 07777}, adjust_case{"=", 06777, true, 06000, 01777},
        adjust_case{"+640", 0, false, 0640, 0640}, adjust_case{"u=r,g=w,o=x", 0, false, 0421, 07777}),
    // "g+s" on a directory of mode 0 is run as DirectoryFrom0_gPluss, "a=r,a+X" on a file of mode
    // 0100 as FileFrom100_aIsr_aPlusX.
    [](const auto &info) {
      const adjust_case &c = info.param;
      // Test names may hold only letters, digits and underscores and must be unique, so kind and
      // starting mode are included: "755" from 06000 occurs for both a file and a directory.
      std::string name = (c.directory ? "DirectoryFrom" : "FileFrom") + octal_text(c.initial) + "_";
      for (const char *p = c.text; *p; ++p) {
        switch (*p) {
          case '=':
            name += "Is";
            break;
          case '+':
            name += "Plus";
            break;
          case '-':
            name += "Minus";
            break;
          case ',':
            name += "_";
            break;
          default:
            name += *p;
        }
      }
      return name;
    });

TEST(CompileMode, RejectsMalformedModes) {
  for (const char *text : {"", "8", "9", "07778", "10000", "u+7", "a=0", "u=rwz", "rwx", "u", "u=r,", ",u=r",
                           "u=r,,g=r", "=755x", "+75,u+w,7", "q=r", "x"}) {
    mode_change *changes = compile_mode(text);
    EXPECT_EQ(changes, nullptr) << "'" << text << "'";
    // free accepts null, so this also covers the expected outcome.
    std::free(changes);
  }
}

TEST(CompileMode, AcceptsTheFullGrammar) {
  // "0007777" passes while "10000" is refused above: the limit is on the value, not on the number
  // of digits. An operator may stand without permissions after it, as in "u-".
  for (const char *text : {"0", "7777", "0007777", "u=rwxs,g=rxs,o=t", "ugoa+rwxXst", "u=g,g=o,o=u", "=755",
                           "-022", "+r,-w,=x", "a=", "u-", "u=g+", "+1,u+r"}) {
    mode_change *changes = compile_mode(text);
    EXPECT_NE(changes, nullptr) << "'" << text << "'";
    std::free(changes);
  }
}

}  // namespace
