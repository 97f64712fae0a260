// The slot vector from its initial state: slot 0's static area, exact-size heap buffers and the
// growth rule. The scenario depends on the process starting with untouched slots, so it is the
// only test in this executable.
#include <gtest/gtest.h>

#include <string>

#include "kitbox/quote.h"

namespace {

TEST(QuoteSlots, GrowFromTheStaticSlotZero) {
  ASSERT_EQ(quote_slot_count(), 1);
  ASSERT_EQ(quote_slot_size(0), 256u);

  // 253 bytes plus two quotes: 255 bytes and the NUL fill the static area exactly.
  const char *fits = quote_locale(std::string(253, 'a').c_str());
  EXPECT_EQ(std::string(fits), "'" + std::string(253, 'a') + "'");
  EXPECT_EQ(quote_slot_size(0), 256u);
  EXPECT_EQ(quote_locale("x"), fits) << "slot 0 left its static area for a 255-byte result";

  const std::string long_text(254, 'b');
  const char *grown = quote_locale(long_text.c_str());
  EXPECT_EQ(std::string(grown), "'" + long_text + "'");
  EXPECT_NE(grown, fits);
  EXPECT_EQ(quote_slot_size(0), 257u);
  EXPECT_EQ(quote_slot_count(), 1);

  // The first use of slot 1 grows the vector to the smallest allocation, 8 slots, and keeps slot 0.
  const char *second = quote_file_n(1, "two words");
  EXPECT_STREQ(second, "'two words'");
  EXPECT_EQ(quote_slot_count(), 8);
  EXPECT_EQ(quote_slot_size(1), 12u);
  EXPECT_EQ(quote_slot_size(0), 257u);
  EXPECT_EQ(std::string(grown), "'" + long_text + "'");
  for (int slot = 2; slot < 8; ++slot) EXPECT_EQ(quote_slot_size(slot), 0u) << slot;

  // Growth takes the larger of the slot asked for and half as many again.
  quote_file_n(8, "x");
  EXPECT_EQ(quote_slot_count(), 12);
  quote_file_n(40, "x");
  EXPECT_EQ(quote_slot_count(), 41);
  quote_file_n(41, "x");
  EXPECT_EQ(quote_slot_count(), 61);
  EXPECT_STREQ(second, "'two words'") << "growing the vector moved a slot's buffer";

  // A slot's heap buffer is replaced only when a result does not fit.
  const char *slot1 = quote_file_n(1, "tiny");
  EXPECT_EQ(slot1, second);
  EXPECT_EQ(quote_slot_size(1), 12u);
}

}  // namespace
