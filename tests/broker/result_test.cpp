// The value-or-error type: each side as it was given, and asking for the side a result does not
// hold ends the process with a message instead of throwing.
#include <gtest/gtest.h>

#include <string>

#include "lobby/result.h"

namespace lobby {
namespace {

TEST(Result, HoldsTheSideItWasGiven) {
  Result<int, std::string> value(7);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  Result<int, std::string> error(std::string("gone"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "gone");
}

TEST(ResultDeathTest, TheSideNotHeldEndsTheProcessWithAMessage) {
  const Result<int, std::string> error(std::string("gone"));
  EXPECT_DEATH((void)error.value(), "value\\(\\) of a result that holds an error");
  Result<int, std::string> value(7);
  EXPECT_DEATH((void)value.error(), "error\\(\\) of a result that holds a value");
}

}  // namespace
}  // namespace lobby
