// `make pot`: the library's messages land in the portkit template, never in the utilities' one.
#include <gtest/gtest.h>

#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using kitbox::testing::read_file;
using kitbox::testing::run_program;

bool has_msgid(const std::string &pot, const std::string &msgid) {
  return pot.find("\nmsgid \"" + msgid + "\"\n") != std::string::npos;
}

TEST(MessageTemplates, SplitTheLibraryFromTheUtilities) {
  if (run_program({"xgettext", "--version"}).status != 0)
    GTEST_SKIP() << "xgettext (package gettext) is not installed";
  kitbox::testing::temp_dir out;
  const auto result = run_program({SOURCE_DIR "/scripts/pot.sh", out.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string portkit = read_file(out / "portkit.pot");
  const std::string kitbox = read_file(out / "kitbox.pot");
  for (const char *msgid : {"Unknown system error", "memory exhausted", "write error",
                            "error closing file", "`", "'"}) {
    EXPECT_TRUE(has_msgid(portkit, msgid)) << msgid;
    EXPECT_FALSE(has_msgid(kitbox, msgid)) << msgid;
  }
  // Catalogues translate the trailer's documentation lines by these exact message texts.
  for (const char *msgid : {"Full documentation <%s%s>\\n",
                            "or available locally via: info '(kitbox) %s%s'\\n"}) {
    EXPECT_TRUE(has_msgid(kitbox, msgid)) << msgid;
    EXPECT_FALSE(has_msgid(portkit, msgid)) << msgid;
  }
  EXPECT_NE(kitbox.find("Project-Id-Version: kitbox "), std::string::npos);
}

}  // namespace
