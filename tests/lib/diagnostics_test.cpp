// Diagnostics, program names and the at-exit closing of the standard streams, seen from outside:
// each case runs the probe utility as a real process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/elf.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;

// The probe's path comes from a macro set by the build. It has to stay above name, which is
// computed from it while the namespace-scope strings are initialised in order of definition.
const std::string probe = DIAGNOSTICS_PROBE;
// Expected prefix of the diagnostics. The probe is started by its full path, yet the expected
// lines begin with the last component alone.
const std::string name = fs::path(probe).filename().string();

// The C locale keeps messages and system texts untranslated, since the expectations compare them
// byte for byte.
run_options c_locale() {
  run_options options;
  options.env = {"LC_ALL=C"};
  return options;
}

// The list is taken by value, so putting the program in front leaves the caller's list alone. The
// first step has to be the utility: the probe takes "install" as the one with failure status 1 and
// anything else as the one with status 2.
run_result run_probe(std::vector<std::string> steps, run_options options = c_locale()) {
  steps.insert(steps.begin(), probe);
  return run_program(steps, options);
}

// Taking the expected text from strerror rather than a literal also covers numbers without a fixed
// wording, such as 100000.
std::string system_text(int errnum) { return strerror(errnum); }

// One run of the probe with its exact status and output. Since out defaults to empty, a case that
// leaves it out still demands that nothing reaches standard output.
struct diagnostic_case {
  const char *title;
  std::vector<std::string> steps;
  int status;
  std::string err;
  std::string out = "";
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the bytes of the struct.
void PrintTo(const diagnostic_case &c, std::ostream *os) { *os << c.title; }

// A case's title as a parameter name: each run of other characters between letters and digits
// becomes one "_" ("error_at_line with a file name" -> "error_at_line_with_a_file_name").
std::string title_word(const std::string &title) {
  std::string word;
  for (const char c : title) {
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c)))
      word += c;
    else if (!word.empty() && word.back() != '_')
      word += '_';
  }
  // A title that ends in another character leaves one "_" at the end, which is dropped here. The
  // empty check comes first because back() needs a nonempty string.
  if (!word.empty() && word.back() == '_') word.pop_back();
  return word;
}

class Diagnostic : public testing::TestWithParam<diagnostic_case> {};

// All three results are compared whole, so a step that runs after the process should have ended
// shows up as unexpected output.
TEST_P(Diagnostic, PrintsTheLineAndEndsAsAsked) {
  const diagnostic_case &c = GetParam();
  const run_result result = run_probe(c.steps);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Diagnostic,
    testing::Values(
        diagnostic_case{"error without an error number",
                        {"test", "error", "0", "0", "bad thing", "out", "after"},
                        0,
                        name + ": bad thing\n",
                        "after"},
        diagnostic_case{"error with an error number",
                        {"test", "error", "0", "2", "cannot open"},
                        0,
                        name + ": cannot open: " + system_text(ENOENT) + "\n"},
        diagnostic_case{"an unknown error number still has a text",
                        {"test", "error", "0", "100000", "odd"},
                        0,
                        name + ": odd: " + system_text(100000) + "\n"},
        diagnostic_case{"a nonzero status ends the process at once",
                        {"test", "error", "4", "13", "fatal", "out", "never"},
                        4,
                        name + ": fatal: " + system_text(EACCES) + "\n"},
        diagnostic_case{"error_at_line with a file name",
                        {"test", "at-line", "0", "0", "conf.txt", "12", "bad line"},
                        0,
                        name + ":conf.txt:12: bad line\n"},
        diagnostic_case{"error_at_line without a file name",
                        {"test", "at-line", "0", "5", "-", "12", "no file"},
                        0,
                        name + ": no file: " + system_text(EIO) + "\n"},
        diagnostic_case{"error_at_line with a nonzero status",
                        {"test", "at-line", "3", "0", "f", "1", "stop", "out", "never"},
                        3,
                        name + ":f:1: stop\n"},
        diagnostic_case{"the progname hook replaces the name prefix",
                        {"test", "hook", "error", "0", "0", "a", "at-line", "0", "0", "f", "2", "b",
                         "at-line", "0", "0", "-", "3", "c"},
                        0,
                        "[hook]a\n[hook]f:2: b\n[hook] c\n"},
        diagnostic_case{"one report per file and line",
                        {"test",    "one-per-line",
                         "at-line", "0",
                         "0",       "f.c",
                         "7",       "first",
                         "at-line", "0",
                         "0",       "f.c",
                         "7",       "same place, other text",
                         "at-line", "0",
                         "0",       "f.c",
                         "8",       "next line",
                         "at-line", "0",
                         "0",       "g.c",
                         "8",       "other file",
                         "at-line", "0",
                         "0",       "-",
                         "8",       "no file",
                         "at-line", "0",
                         "0",       "-",
                         "8",       "no file again",
                         "count"},
                        0,
                        name + ":f.c:7: first\n" + name + ":f.c:8: next line\n" + name +
                            ":g.c:8: other file\n" + name + ": no file\n",
                        "4\n"},
        diagnostic_case{"a first report without file at line 0 matches the initial pair",
                        {"test", "one-per-line", "at-line", "0", "0", "-", "0", "hidden", "count"},
                        0,
                        "",
                        "0\n"},
        diagnostic_case{
            "without one-per-line every report is printed",
            {"test", "at-line", "0", "0", "f", "1", "a", "at-line", "0", "0", "f", "1", "a", "count"},
            0,
            name + ":f:1: a\n" + name + ":f:1: a\n",
            "2\n"},
        diagnostic_case{"memory exhausted in test", {"test", "oom"}, 2, name + ": memory exhausted\n"},
        diagnostic_case{"memory exhausted in install", {"install", "oom"}, 1, name + ": memory exhausted\n"}),
    [](const auto &info) { return title_word(info.param.title); });

// The first lookup binds the catalogues and looks for their directory, whose probes fail in the
// build tree; a diagnostic that reads errno among its arguments must still see the caller's.
TEST(Diagnostics, TheFirstMessageLookupKeepsErrno) {
  // Each utility gets a fresh process, so the lookup is the first one both times.
  for (const char *utility : {"install", "test"}) {
    SCOPED_TRACE(utility);
    // The probe sets errno to this number, looks a message up and prints errno afterwards; a
    // failed directory probe that leaked through would print a different number.
    const run_result result = run_probe({utility, "errno-after-lookup", std::to_string(EACCES)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::to_string(EACCES) + " memory exhausted\n");
  }
}

// Both streams go to one place here, so their order can be seen. "partial" has no newline and
// waits in the stdio buffer; if the report did not flush it first, it would come out at exit,
// after the message.
TEST(Diagnostics, StandardOutputIsFlushedFirst) {
  const run_result result =
      run_program({"/bin/sh", "-c", "\"$0\" test out partial error 0 0 message 2>&1", probe}, c_locale());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "partial" + name + ": message\n");
}

// Closed standard output is a failure only once something was written to it. The first run writes
// nothing there and ends with 0, its diagnostic intact.
TEST(Diagnostics, ArePrintedWithStandardOutputClosedBeforeStart) {
  run_options options = c_locale();
  options.close_stdout = true;
  const run_result quiet = run_probe({"test", "error", "0", "0", "still shown"}, options);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, name + ": still shown\n");

  // The text is buffered, so the bad descriptor is noticed when the stream is flushed at exit,
  // where install's failure status 1 replaces the 0 that main returned.
  const run_result wrote = run_probe({"install", "out", "lost"}, options);
  EXPECT_EQ(wrote.status, 1);
  EXPECT_EQ(wrote.err, name + ": write error: " + system_text(EBADF) + "\n");
}

// The status is the failure status each utility hands to the start-up code.
struct full_device_case {
  const char *utility;
  int status;
};

class WriteErrorAtExit : public testing::TestWithParam<full_device_case> {};

// The probe asks for exit status 0 after its output went into the buffer. The device refuses the
// data when the streams are closed at exit, and that has to override the requested status.
TEST_P(WriteErrorAtExit, BecomesTheFailureStatus) {
  run_options options = c_locale();
  options.stdout_path = "/dev/full";
  const run_result result = run_probe({GetParam().utility, "out", "data", "exit", "0"}, options);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.err, name + ": write error: " + system_text(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Utilities, WriteErrorAtExit,
                         testing::Values(full_device_case{"install", 1}, full_device_case{"test", 2}),
                         [](const auto &info) { return std::string(info.param.utility); });

// The counterpart of the test above: with an empty buffer nothing is sent to the device, so it has
// nothing to refuse.
TEST(CloseStreams, NothingWrittenToAFullDeviceIsNoFailure) {
  run_options options = c_locale();
  options.stdout_path = "/dev/full";
  const run_result result = run_probe({"test"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// The report itself is called with status 0, so the 2 comes from closing the streams at exit. With
// standard error failing there is nowhere to print a reason, and the shell's echo, which the
// redirection does not cover, passes the status on.
TEST(CloseStreams, AFailingStandardErrorEndsSilentlyWithTheFailureStatus) {
  const run_result result = run_program(
      {"/bin/sh", "-c", "\"$0\" test error 0 0 lost 2>/dev/full; echo \"status $?\"", probe}, c_locale());
  EXPECT_EQ(result.out, "status 2\n");
}

// install leaves a seekable standard input where it stopped reading, so that the next reader
// of the same descriptor gets the rest.
TEST(CloseStreams, InstallRepositionsASeekableStandardInput) {
  kitbox::testing::temp_dir dir;
  const std::string input = dir / "input";
  kitbox::testing::write_file(input, "abcdef");
  // The braces give both commands one open file and thus one offset. Buffered reading takes all
  // six bytes although the probe consumes two; unless the offset is moved back to 2 at exit, cat
  // finds the end of the file instead of "cdef".
  const std::string script = "{ \"$0\" \"$1\" read 2; cat; } < \"$2\"";
  const run_result result = run_program({"/bin/sh", "-c", script, probe, "install", input});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "cdef");
}

// A pipe cannot be moved back, so the four bytes left in the buffer are lost. That must count as
// normal and not as an error.
TEST(CloseStreams, InstallToleratesUnreadBytesOnAPipe) {
  run_options options = c_locale();
  options.input = "abcdef";
  const run_result result = run_probe({"install", "read", "2"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// The shell closes descriptor 0 before the probe starts. The probe's read step simply stops at EOF
// without a word, so the message and the status 1 both come from the closing at exit. The locale
// is set in the script because no options are passed.
TEST(CloseStreams, InstallReportsAFailedStandardInput) {
  const run_result result = run_program({"/bin/sh", "-c", "LC_ALL=C \"$0\" install read 1 <&-", probe});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, name + ": error closing file: " + system_text(EBADF) + "\n");
}

// The title becomes the test name unchanged, without title_word, so it may hold only letters,
// digits and underscores.
struct name_case {
  const char *title;
  std::string invoked_as;  // relative to the temporary directory
  std::string expected;    // "full|short"
};

class ProgramName : public testing::TestWithParam<name_case> {};

TEST_P(ProgramName, DropsTheLibtoolWrapperPrefix) {
  kitbox::testing::temp_dir dir;
  // A symbolic link lets the one probe binary be started under any name.
  const fs::path link = dir / GetParam().invoked_as;
  fs::create_directories(link.parent_path());
  fs::create_symlink(probe, link);
  run_options options = c_locale();
  // Starting from the temporary directory lets the relative name both find the link and reach the
  // program exactly as written, "./" included.
  options.cwd = dir.path();
  const run_result result = run_program({GetParam().invoked_as, "test", "names"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, GetParam().expected + "\n");
}

// In "./x/.libs/lt-test" the base follows "/.libs/", so the directory goes and then the "lt-",
// giving "test" for both names. Without "lt-" the directory still goes. Where the directory does
// not match, the full name stays whole and even the short one keeps its "lt-". A base of just
// "lt-" leaves both names empty.
INSTANTIATE_TEST_SUITE_P(
    Forms, ProgramName,
    testing::Values(name_case{"ordinary_directory", "./bin/install", "./bin/install|install"},
                    name_case{"wrapper_with_prefix", "./x/.libs/lt-test", "test|test"},
                    name_case{"wrapper_without_prefix", "./x/.libs/install", "install|install"},
                    name_case{"directory_without_the_dot", "./x/libs/lt-test", "./x/libs/lt-test|lt-test"},
                    name_case{"prefix_alone", "./x/.libs/lt-", "|"},
                    // "/.libs/" must precede the base in full; a bare relative ".libs/" does not count.
                    name_case{"relative_wrapper_directory", ".libs/lt-test", ".libs/lt-test|lt-test"}),
    [](const auto &info) { return std::string(info.param.title); });

TEST(ProgramName, WrapperDirectoryAtTheStartOfTheName) {
  // Exactly the seven characters "/.libs/" before the base; only exec can give such a name.
  for (const auto &[invoked_as, expected] :
       {std::pair{"/.libs/lt-test", "test|test"}, std::pair{"/.libs/install", "install|install"}}) {
    // The -a option of bash's exec sets the program's own name to $1 while running the file $0. No
    // such file has to exist at the root, and bash is named because a plain sh need not know the
    // option.
    const run_result result =
        run_program({"/bin/bash", "-c", "exec -a \"$1\" \"$0\" test names", probe, invoked_as}, c_locale());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(expected) + "\n") << invoked_as;
  }
}

// The prefix is neither the path of the link nor the file name of the probe, but what remains of
// "lt-install" once the wrapper parts are gone.
TEST(ProgramName, ShortNamePrefixesDiagnosticsOfAWrappedProgram) {
  kitbox::testing::temp_dir dir;
  const fs::path link = dir / ".libs/lt-install";
  fs::create_directories(link.parent_path());
  fs::create_symlink(probe, link);
  const run_result result = run_program({link.string(), "install", "error", "1", "0", "x"}, c_locale());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "install: x\n");
}

// The C library has its own definitions of these five. Shared libraries loaded with the program
// can bind to the program's versions only if these are in its dynamic symbol table.
TEST(Linking, DiagnosticsAreExported) {
  const std::vector<std::string> defined = kitbox::testing::elf::defined_symbol_names(probe);
  for (const char *symbol :
       {"error", "error_at_line", "error_print_progname", "error_message_count", "error_one_per_line"})
    EXPECT_NE(std::find(defined.begin(), defined.end(), symbol), defined.end())
        << symbol << " is not defined in the dynamic symbol table";
}

TEST(Linking, OnlyTheSystemLibraryIsNeeded) {
#ifdef KITBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes add their own NEEDED entries";
#endif
  // The whole list is compared, so one more entry, such as a shared C++ runtime, fails the test.
  EXPECT_EQ(kitbox::testing::elf::needed_libraries(probe), std::vector<std::string>{"libc.so.6"});
}

}  // namespace
