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
#include "testing/elf.h"

using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
namespace elf = kitbox::testing::elf;

TEST(Linking, NeedsOnlyTheSystemLibrary) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes add libraries of their own";
#endif
  // The whole list is compared, so one extra shared library, such as a C++ runtime, fails the
  // test.
  EXPECT_EQ(elf::needed_libraries(TEST_PROGRAM), std::vector<std::string>{"libc.so.6"});
}

TEST(Linking, ExportsTheDiagnosticsInterface) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes change the dynamic symbol table";
#endif
  const std::vector<elf::dynamic_symbol> symbols = elf::dynamic_symbols(TEST_PROGRAM);
  struct expected_symbol {
    const char *name;
    const char *type;
  };
  // Naming the type of the first element is enough to deduce the list's element type; the other
  // braces convert to it.
  for (expected_symbol symbol : {expected_symbol{"error", "FUNC"},
                                 {"error_at_line", "FUNC"},
                                 {"error_print_progname", "OBJECT"},
                                 {"error_message_count", "OBJECT"},
                                 {"error_one_per_line", "OBJECT"}}) {
    SCOPED_TRACE(symbol.name);
    // Without this flag a name absent from the table would pass, since the checks in the loop run
    // only on a match.
    bool defined = false;
    for (const elf::dynamic_symbol &s : symbols) {
      if (s.name != symbol.name) continue;
      EXPECT_EQ(s.type, symbol.type);
      EXPECT_EQ(s.bind, "GLOBAL");
      // UND marks a symbol the program refers to but does not define, so an import would not count
      // as an export.
      EXPECT_NE(s.section, "UND");
      defined = true;
    }
    EXPECT_TRUE(defined);
  }
}

TEST(Program, HasNoOptions) {
  // Both long words are plain operands: alone they are non-empty and so true, and around "=" they
  // are compared as strings. Before another word, "--" is reported as a bad unary operator, while
  // "--help" gets past that check and the complaint is about what follows "x".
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
  // The "]" counts as a second word, so this fails like any pair without an operator. The link's
  // name shows up only as the prefix of the message.
  run_result closed = run_program({bracket, "x", "]"}, c_locale_options());
  EXPECT_EQ(closed.status, 2);
  EXPECT_EQ(closed.err, "[: missing argument after ']'\n");
}

TEST(Program, ShortNameFromALibtoolWrapperPath) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / ".libs").c_str(), 0755), 0);
  std::string wrapped = dir / ".libs/lt-test";
  ASSERT_EQ(symlink(TEST_PROGRAM, wrapped.c_str()), 0);
  // The message must start with "test:" although the program is started as .libs/lt-test, so both
  // the directory and the "lt-" are dropped.
  run_result result = run_program({wrapped, "a", "b"}, c_locale_options());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "test: missing argument after 'b'\n");
}

TEST(Program, StandardOutputIsNeverWritten) {
  for (bool close_stdout : {false, true}) {
    SCOPED_TRACE(close_stdout ? "standard output closed" : "standard output on /dev/full");
    run_options options = c_locale_options();
    // Writes fail with EBADF on a closed descriptor and with ENOSPC on /dev/full, so a reported
    // write error would change the row's status or standard error.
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
  // Only a signal counts as failure here: strace passes on the exit status of the traced program,
  // which is 2 for a run with a diagnostic.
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
  // The command "true" exits with 0, so any other status comes from strace itself.
  if (run_program({"strace", "-qq", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace programs here";
  const std::string quiet = traced_system_calls({"abc", "=", "abc"});
  // An empty trace would satisfy both searches below without proving anything.
  ASSERT_NE(quiet, "");
  EXPECT_EQ(quiet.find("readlink"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("locale"), std::string::npos) << quiet;
  // A diagnostic is translated, so the same run with one does look.
  const std::string diagnosed = traced_system_calls({"abc", "-eq", "abc"});
  // This also shows that a lookup does appear in the trace as readlink, which gives the absence
  // above its meaning.
  EXPECT_NE(diagnosed.find("readlink(\"/proc/self/exe\""), std::string::npos) << diagnosed;
}
