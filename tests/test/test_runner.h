// Runs the test program with given words and compares its exit status and standard error with a
// table row. Every run uses the "C" locale unless the row's options say otherwise.
#pragma once

#include <string>
#include <vector>

#include "testing/process.h"

struct test_case {
  std::vector<std::string> words;
  int status;
  std::string diagnostic;  // without the "test: " prefix and the newline; empty: no output
};

kitbox::testing::run_options c_locale_options();

kitbox::testing::run_result run_test(const std::vector<std::string> &words,
                                     const kitbox::testing::run_options &options = c_locale_options(),
                                     const std::string &program = TEST_PROGRAM);

// Checks status, standard error and the always empty standard output of one row.
void expect_case(const test_case &row, const kitbox::testing::run_options &options = c_locale_options(),
                 const std::string &program = TEST_PROGRAM);

// Checks every row of a table.
void expect_cases(const std::vector<test_case> &rows,
                  const kitbox::testing::run_options &options = c_locale_options(),
                  const std::string &program = TEST_PROGRAM);

// A copy of the program in dir that uid 65534 can run wherever the build tree lies; returns
// its path.
std::string program_for_nobody(const kitbox::testing::temp_dir &dir);
