// Last component and joining of file names.
#include "install/file_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Slashes after the last component stay attached to it, so "a//b//" gives "b//", while a name made
// only of slashes gives the empty string.
TEST(LastComponent, Table) {
  struct {
    const char *name;
    const char *last;
  } cases[] = {
      {"b", "b"}, {"a/b", "b"}, {"a/b/", "b/"}, {"a//b//", "b//"},
      {"/", ""},  {"///", ""},  {"/a", "a"},    {"//a/b", "b"},
      {"", ""},   {"./x", "x"}, {"a/./", "./"}, {"dir/.hidden", ".hidden"},
  };
  for (auto c : cases) {
    const char *last = last_component(c.name);
    EXPECT_STREQ(last, c.last) << c.name;
    // The result points into the name, never into a copy.
    EXPECT_GE(last, c.name);
    // The end itself is allowed: for "/" the result is name + 1, the terminating null.
    EXPECT_LE(last, c.name + std::string(c.name).size());
  }
}

TEST(JoinFileName, Table) {
  struct {
    const char *dir;
    const char *name;
    const char *joined;
  } cases[] = {
      {"dir", "f", "dir/f"}, {"dir/", "f", "dir/f"}, {"dir//", "f", "dir/f"}, {"dir", "/f", "dir/f"},
      {"a/b", "c", "a/b/c"}, {"/", "f", "/f"},       {"/", "/f", "/./f"},     {"//", "f", "//f"},
      {".", "-x", "./-x"},   {"dir", "", "dir/"},    {"", "f", "f"},
  };
  for (auto c : cases) {
    char *name_in_result = nullptr;
    char *joined = join_file_name(c.dir, c.name, &name_in_result);
    EXPECT_STREQ(joined, c.joined) << c.dir << " + " << c.name;
    ASSERT_NE(name_in_result, nullptr);
    // The reported position keeps a leading slash of the name: "/" and "/f" join to "/./f", and
    // the position is at "/f".
    EXPECT_STREQ(name_in_result, c.name) << c.dir << " + " << c.name;
    // The caller owns the joined string; name_in_result points into it and must not be used after
    // this.
    free(joined);
  }
}

TEST(JoinFileName, PositionIsOptional) {
  char *joined = join_file_name("d", "f");
  EXPECT_STREQ(joined, "d/f");
  free(joined);
}

}  // namespace
