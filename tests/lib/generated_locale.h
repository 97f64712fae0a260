// main() for tests that need a locale this machine may not have installed: the build compiles it
// into GENERATED_LOCALES, and the locale is set before any test runs, because the quoting engine
// decides the encoding once per process.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace kitbox::quoting_tests {

inline bool generated_locale_ready = false;

class GeneratedLocale : public testing::Test {
 protected:
  void SetUp() override {
    if (!generated_locale_ready) GTEST_SKIP() << "the locale could not be generated (localedef)";
  }
};

inline int run_tests_in_generated_locale(int argc, char **argv, const char *locale) {
  testing::InitGoogleTest(&argc, argv);
  setenv("LOCPATH", GENERATED_LOCALES, 1);
  generated_locale_ready = setlocale(LC_ALL, locale) != nullptr;
  return RUN_ALL_TESTS();
}

}  // namespace kitbox::quoting_tests
