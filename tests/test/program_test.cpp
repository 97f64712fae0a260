// The program as a whole: how it is linked, what it exports, its names, and its standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_runner.h"

using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;

namespace {

std::vector<std::string> lines_containing(const std::string &text, const std::string &word) {
  std::vector<std::string> found;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (line.find(word) != std::string::npos) found.push_back(line);
  return found;
}

std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace

TEST(Linking, NeedsOnlyTheSystemLibrary) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes add libraries of their own";
#endif
  run_result dynamic = run_program({"readelf", "-d", TEST_PROGRAM});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  std::vector<std::string> needed = lines_containing(dynamic.out, "(NEEDED)");
  ASSERT_EQ(needed.size(), 1U) << dynamic.out;
  EXPECT_NE(needed[0].find("[libc.so.6]"), std::string::npos) << needed[0];
}

TEST(Linking, ExportsTheDiagnosticsInterface) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes change the dynamic symbol table";
#endif
  run_result symbols = run_program({"readelf", "--wide", "--dyn-syms", TEST_PROGRAM});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  struct expected_symbol {
    const char *name;
    const char *type;
  };
  for (expected_symbol symbol : {expected_symbol{"error", "FUNC"},
                                 {"error_at_line", "FUNC"},
                                 {"error_print_progname", "OBJECT"},
                                 {"error_message_count", "OBJECT"},
                                 {"error_one_per_line", "OBJECT"}}) {
    SCOPED_TRACE(symbol.name);
    bool defined = false;
    for (const std::string &line : lines_containing(symbols.out, symbol.name)) {
      // Num: Value Size Type Bind Vis Ndx Name
      std::vector<std::string> f = fields(line);
      if (f.size() < 8 || f[7] != symbol.name) continue;
      EXPECT_EQ(f[3], symbol.type);
      EXPECT_EQ(f[4], "GLOBAL");
      EXPECT_NE(f[6], "UND");
      defined = true;
    }
    EXPECT_TRUE(defined) << symbols.out;
  }
}

TEST(Program, HasNoOptions) {
  expect_cases({
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--help", "=", "--version"}, 1, ""},
      {{"--", "x"}, 2, "'--': unary operator expected"},
      {{"--help", "x"}, 2, "missing argument after 'x'"},
  });
}

TEST(Program, NeitherNeedsNorStripsAClosingBracket) {
  temp_dir dir;
  std::string bracket = dir / "[";
  ASSERT_EQ(symlink(TEST_PROGRAM, bracket.c_str()), 0);
  run_result lone = run_program({bracket, "x"}, c_locale_options());
  EXPECT_EQ(lone.status, 0);
  EXPECT_EQ(lone.err, "");
  run_result closed = run_program({bracket, "x", "]"}, c_locale_options());
  EXPECT_EQ(closed.status, 2);
  EXPECT_EQ(closed.err, "[: missing argument after ']'\n");
}

TEST(Program, ShortNameFromALibtoolWrapperPath) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / ".libs").c_str(), 0755), 0);
  std::string wrapped = dir / ".libs/lt-test";
  ASSERT_EQ(symlink(TEST_PROGRAM, wrapped.c_str()), 0);
  run_result result = run_program({wrapped, "a", "b"}, c_locale_options());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "test: missing argument after 'b'\n");
}

TEST(Program, StandardOutputIsNeverWritten) {
  for (bool close_stdout : {false, true}) {
    SCOPED_TRACE(close_stdout ? "standard output closed" : "standard output on /dev/full");
    run_options options = c_locale_options();
    if (close_stdout)
      options.close_stdout = true;
    else
      options.stdout_path = "/dev/full";
    expect_cases(
        {
            {{"x"}, 0, ""},
            {{""}, 1, ""},
            {{}, 1, ""},
            {{"a", "b"}, 2, "missing argument after 'b'"},
        },
        options);
  }
}

namespace {

// The system calls of one run in the C locale, as strace writes them; empty when strace cannot
// trace here.
std::string traced_system_calls(const std::vector<std::string> &words) {
  temp_dir dir;
  std::vector<std::string> argv{"strace", "-qq", "-o", dir / "trace", TEST_PROGRAM};
  argv.insert(argv.end(), words.begin(), words.end());
  if (run_program(argv, c_locale_options()).signal != 0) return "";
  std::ifstream trace(dir / "trace");
  return std::string(std::istreambuf_iterator<char>(trace), {});
}

}  // namespace

// Finding the catalogues takes system calls of its own, which a run that translates nothing
// must not pay for.
TEST(Program, LooksForCataloguesOnlyToTranslate) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes read the program's own path themselves";
#endif
  if (run_program({"strace", "-qq", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace programs here";
  const std::string quiet = traced_system_calls({"abc", "=", "abc"});
  ASSERT_NE(quiet, "");
  EXPECT_EQ(quiet.find("readlink"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("locale"), std::string::npos) << quiet;
  // A diagnostic is translated, so the same run with one does look.
  const std::string diagnosed = traced_system_calls({"abc", "-eq", "abc"});
  EXPECT_NE(diagnosed.find("readlink(\"/proc/self/exe\""), std::string::npos) << diagnosed;
}
