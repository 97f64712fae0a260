// parse_numeric_id: C notation with automatic base, nothing else.
#include <cstdint>

#include <gtest/gtest.h>

#include "install/owner.h"

namespace {

// Checks the number parser on its own over the full uintmax_t range, then the user and group
// lookups that narrow its result to 32 bits.
TEST(ParseNumericId, AcceptsDecimalOctalAndHexadecimal) {
  struct accepted {
    const char *text;
    std::uintmax_t value;
  };
  for (const accepted &c :
       {accepted{"0", 0}, accepted{"17", 17}, accepted{"010", 8}, accepted{"0x10", 16}, accepted{"0X1f", 31},
        accepted{" \t42", 42}, accepted{"+5", 5}, accepted{"4294967295", 4294967295u},
        accepted{"18446744073709551615", UINTMAX_MAX}}) {
    std::uintmax_t value = 0;
    EXPECT_TRUE(parse_numeric_id(c.text, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ParseNumericId, RejectsSignsSuffixesAndOverflow) {
  // "-0" is refused for its sign, "08" because a leading zero selects octal. The last two are
  // 2^64, one past UINTMAX_MAX.
  for (const char *text : {"", " ", "-5", " -5", "-0", "12k", "12K", "1 ", "0x", "08", "1e3", "abc",
                           "18446744073709551616", "0x10000000000000000"}) {
    std::uintmax_t value = 99;
    EXPECT_FALSE(parse_numeric_id(text, &value)) << "'" << text << "'";
  }
}

TEST(ResolveIds, ValuesBeyond32BitsAreNoIds) {
  // Starting from 7 proves that the successful call stores the id.
  std::uint32_t id = 7;
  EXPECT_FALSE(resolve_user("4294967296", &id));
  EXPECT_FALSE(resolve_group("0x100000000", &id));
  EXPECT_TRUE(resolve_user("4294967295", &id));
  EXPECT_EQ(id, unchanged_id);
}

}  // namespace
