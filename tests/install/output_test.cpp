// --help (with and without hyperlinks), --version, write errors on standard output, and how the
// program is linked.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <vector>

#include "testing/install_runner.h"
#include "testing/elf.h"

namespace {

using namespace install_test;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Runs install for its help and version texts and for failing or closed standard output, and
// examines the built binary's dynamic section and symbols. The help tests share one helper that
// varies only the TERM setting and fixes LC_ALL=C, so the text is untranslated; the English locale
// test sets up its own environment. Expected hyperlinks are assembled from the same opening and
// closing sequences, so a change in how the program marks up options has to be matched in those
// two definitions. The linking tests are left out of sanitized builds.
run_result help_with_term(const char *term_setting) {
  run_options options;
  options.env = {term_setting, "LC_ALL=C"};
  return run_install({"--help"}, "/", options);
}

// OSC 8 opens a terminal hyperlink: the target follows the second semicolon and ESC backslash ends
// the sequence. "[1m" then switches to bold.
std::string link_to(const std::string &target) { return "\033]8;;" + target + "\033\\\033[1m"; }
// Undoes the opening in reverse: attributes are reset first, then an OSC 8 with an empty target
// closes the link.
const std::string link_end = "\033[0m\033]8;;\033\\";

TEST(Help, PlainWithoutACapableTerminal) {
  for (const char *term : {"TERM", "TERM=", "TERM=dumb"}) {
    run_result result = help_with_term(term);
    ASSERT_EQ(result.status, 0) << term;
    EXPECT_EQ(result.err, "");
    // Links and bold both begin with ESC, so one search rules out either.
    EXPECT_EQ(result.out.find('\033'), std::string::npos) << term;
    const std::string program = INSTALL_PROGRAM;
    EXPECT_TRUE(result.out.starts_with("Usage: " + program +
                                       " [OPTION]... [-T] SOURCE DEST\n"
                                       "  or:  " +
                                       program +
                                       " [OPTION]... SOURCE... DIRECTORY\n"
                                       "  or:  " +
                                       program +
                                       " [OPTION]... -t DIRECTORY SOURCE...\n"
                                       "  or:  " +
                                       program + " [OPTION]... -d DIRECTORY...\n"))
        << result.out;
    EXPECT_NE(result.out.find("\n  -g, --group=GROUP "), std::string::npos);
    // Matching the end of the output fixes the order of the closing lines and lets nothing follow
    // them.
    EXPECT_TRUE(result.out.ends_with("\nReport bugs to: " KITBOX_REPORT_ADDRESS "\n"
                                     "Orchard kitbox home page: <" KITBOX_HOME_ADDRESS ">\n"
                                     "General help using Orchard software: <" KITBOX_GENERAL_HELP_ADDRESS
                                     ">\n"
                                     "Report translation errors to <" KITBOX_TRANSLATION_ADDRESS ">\n"
                                     "Full documentation <" KITBOX_HOME_ADDRESS "install>\n"
                                     "or available locally via: info '(kitbox) install invocation'\n"))
        << result.out;
  }
}

TEST(Help, EveryOptionOfTheTableIsDescribed) {
  run_result result = help_with_term("TERM");
  // The blanks are part of the match: "--strip " cannot be satisfied by "--strip-program=", and "
  // -b " needs the option in a column of its own.
  for (const char *option : {"--backup[=CONTROL]",
                             "  -b ",
                             "  -c ",
                             "--compare",
                             "--directory",
                             "  -D ",
                             "--group=",
                             "--mode=",
                             "--owner=",
                             "--preserve-timestamps",
                             "--strip ",
                             "--strip-program=",
                             "--suffix=",
                             "--target-directory=",
                             "--no-target-directory",
                             "--verbose",
                             "--debug",
                             "--preserve-context",
                             "--context[=CTX]",
                             "--help",
                             "--version",
                             "none, off",
                             "numbered, t",
                             "existing, nil",
                             "simple, never",
                             "SIMPLE_BACKUP_SUFFIX",
                             "VERSION_CONTROL"})
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

// The invitation to report translation errors is meant for readers of translations.
TEST(Help, EnglishLocaleLeavesOutTheTranslationLine) {
  temp_dir locales;
  // The locale is compiled into a temporary directory, so the test does not depend on which
  // locales the machine has installed.
  run_result made = run_program({"localedef", "-i", "en_US", "-f", "UTF-8", locales / "en_US.UTF-8"});
  if (made.status != 0) GTEST_SKIP() << "cannot compile an English locale: " << made.err;
  run_options options;
  // LANG takes effect only where LC_ALL does not override it, and LOCPATH makes glibc look for the
  // locale in the temporary directory.
  options.env = {"TERM", "LC_ALL", "LANG=en_US.UTF-8", "LOCPATH=" + locales.path()};
  run_result english = run_install({"--help"}, "/", options);
  ASSERT_EQ(english.status, 0) << english.err;
  EXPECT_EQ(english.out.find("Report translation errors"), std::string::npos);
  // This line and the next guard against an empty success: the trailer was printed, and the
  // missing line does appear in the C locale.
  EXPECT_NE(english.out.find("General help using Orchard software"), std::string::npos);
  EXPECT_NE(help_with_term("TERM").out.find("Report translation errors"), std::string::npos);
}

// Links are written to a pipe as well: only TERM decides.
TEST(Help, HyperlinksOnAnyOtherTerminal) {
  run_result result = help_with_term("TERM=xterm-256color");
  ASSERT_EQ(result.status, 0);
  const std::string manual = KITBOX_MANUAL_ADDRESS;
  const std::string home = KITBOX_HOME_ADDRESS;
  // The anchor is "#install" plus the option's first spelling without its argument: "-g,
  // --group=GROUP" leads to "#install-g" and "--backup[=CONTROL]" to "#install--backup". For
  // "none, off" the comma stays in the linked text but not in the anchor. PrintToString escapes
  // the control characters, so a failure message stays readable.
  for (const std::string &expected : {
           // long option after a short one: emphasis stops at the argument's end
           "\n  " + link_to(manual + "#install-g") + "-g, --group=GROUP" + link_end + " ",
           // only short options: the blank before a non-dash ends the emphasis
           "\n  " + link_to(manual + "#install-b") + "-b" + link_end + " ",
           // long option alone, argument in brackets
           "\n      " + link_to(manual + "#install--backup") + "--backup[=CONTROL]" + link_end,
           // --help and --version lead to the home page
           "\n      " + link_to(home + "install#install--help") + "--help" + link_end + " ",
           "\n      " + link_to(home + "install#install--version") + "--version" + link_end,
           // control words have no dash before two blanks: linked by their first word
           "\n  " + link_to(manual + "#installnone") + "none," + link_end + " off",
       })
    EXPECT_NE(result.out.find(expected), std::string::npos) << testing::PrintToString(expected);
  // Synopsis and trailer stay plain.
  EXPECT_TRUE(result.out.starts_with("Usage: "));
  EXPECT_TRUE(result.out.ends_with("info '(kitbox) install invocation'\n"));
}

TEST(Version, FixedText) {
  run_options options;
  options.env = {"LC_ALL=C"};
  run_result result = run_install({"--version"}, "/", options);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "install (Orchard kitbox) 9.11\n"
            "Copyright (C) 2026 the Orchard kitbox authors.\n"
            "Licence: the terms published at <" KITBOX_LICENCE_ADDRESS
            ">.\n"
            "You may change and pass on this software under those terms.\n"
            "It comes with no warranty, as far as the law allows.\n"
            "\n"
            "Written by the Orchard kitbox developers.\n");
}

TEST(WriteErrors, FullDeviceTurnsSuccessIntoFailure) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  // Each write to /dev/full fails with ENOSPC. Buffered output may not meet that error until it is
  // flushed, so the program has to check at its end as well. In the third row only the -v report
  // goes to standard output, and losing it is still enough for status 1.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"-v", "a", "b"}}) {
    run_options options;
    options.stdout_path = "/dev/full";
    run_result result = run_install(args, dir.path(), options);
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(result.err, std::string(prefix) + "write error: No space left on device\n") << args[0];
  }
}

TEST(WriteErrors, ClosedStandardOutputIsNoErrorWhenNothingIsWritten) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  run_options options;
  // Closing an already closed descriptor reports EBADF, which must not count as a write error
  // here: without -v the copy prints nothing. The next file opened may also be given descriptor 1.
  options.close_stdout = true;
  run_result result = run_install({"a", "b"}, dir.path(), options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

#ifndef KITBOX_SANITIZED
// The program must run where no C++ runtime library is installed.
TEST(Linking, NeedsOnlyTheAclAttrAndSystemLibraries) {
  // The comparison is exact, order included, so an additional entry such as libstdc++ or libgcc_s
  // fails the test.
  EXPECT_EQ(kitbox::testing::elf::needed_libraries(INSTALL_PROGRAM),
            (std::vector<std::string>{"libacl.so.1", "libattr.so.1", "libc.so.6"}));
}

TEST(Linking, ExportsTheDiagnosticFunctions) {
  // glibc has functions and variables of these names too; --defined-only drops mere imports, so a
  // match means that the program itself provides the symbol.
  run_result result = run_program({"nm", "-D", "--defined-only", INSTALL_PROGRAM});
  if (result.status != 0) GTEST_SKIP() << "nm is not available";
  // The leading blank and the newline enclose the whole name, so " error\n" is not matched by
  // error_at_line.
  for (const char *symbol : {" error\n", " error_at_line\n", " error_print_progname\n",
                             " error_message_count\n", " error_one_per_line\n"})
    EXPECT_NE(result.out.find(symbol), std::string::npos) << symbol;
}
#endif

}  // namespace
