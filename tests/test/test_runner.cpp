// Table-driven runs of the test program.
#include "test_runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

using kitbox::testing::run_options;
using kitbox::testing::run_result;

namespace {

// Turns a table row into one run of the program: the words follow the program path in argv, and
// the status and both output streams are compared afterwards. Each run is labelled with its words
// in brackets, so that an empty word shows up as [] in a failure report.
std::string describe(const std::vector<std::string> &words) {
  std::string text = "test";
  for (const std::string &word : words) text += " [" + word + "]";
  return text;
}

}  // namespace

run_options c_locale_options() {
  run_options options;
  options.env = {"LC_ALL=C", "LANGUAGE"};
  return options;
}

run_result run_test(const std::vector<std::string> &words, const run_options &options,
                    const std::string &program) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), words.begin(), words.end());
  return kitbox::testing::run_program(argv, options);
}

void expect_case(const test_case &row, const run_options &options, const std::string &program) {
  SCOPED_TRACE(describe(row.words));
  run_result result = run_test(row.words, options, program);
  EXPECT_EQ(result.status, row.status);
  // An empty diagnostic demands an empty standard error; other texts must match entirely, prefix
  // and newline included.
  EXPECT_EQ(result.err, row.diagnostic.empty() ? "" : "test: " + row.diagnostic + "\n");
  EXPECT_EQ(result.out, "");
}

void expect_cases(const std::vector<test_case> &rows, const run_options &options,
                  const std::string &program) {
  for (const test_case &row : rows) expect_case(row, options, program);
}

std::string program_for_nobody(const kitbox::testing::temp_dir &dir) {
  std::string copy = dir / "test";
  // Throws if the target already exists, so each directory can take one copy.
  std::filesystem::copy_file(TEST_PROGRAM, copy);
  chmod(copy.c_str(), 0755);
  return copy;
}
