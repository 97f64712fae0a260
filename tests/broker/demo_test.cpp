// The broker's part of `make demo`, started the ways that leave signals ignored (a background job,
// nohup, a CI runner): it must still stop its broker and end.
#include <gtest/gtest.h>

#include <string>

#include "testing/process.h"

namespace lobby {
namespace {

using kitbox::testing::run_program;

class Demo : public ::testing::TestWithParam<const char *> {};

TEST_P(Demo, EndsWithTheseSignalsIgnored) {
  auto result = run_program(
      {"setsid", "-w", "bash", "-c", std::string("trap '' ") + GetParam() + "; exec bash \"$0\"", DEMO_PART},
      {.env = {std::string("BUILD=") + BUILD_ROOT}, .timeout_seconds = 45});
  EXPECT_EQ(result.signal, 0) << "still running after 45 seconds";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("-- the login went through"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Ignored, Demo, ::testing::Values("INT", "INT QUIT", "INT TERM HUP"),
                         [](const auto &info) {
                           std::string name = info.param;
                           for (char &c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace lobby
