// The help and version printers in-process: option entries with and without hyperlinks, the
// trailer by locale, and the author credits for every count of names.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kitbox/help_trailer.h"
#include "kitbox/option_help.h"
#include "kitbox/package_info.h"
#include "testing/process.h"
#include "kitbox/version_text.h"

namespace {

using kitbox::testing::in_child;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;

// Runs print in a child whose standard output goes to a file, with TERM set to term (null:
// unset), and returns what it wrote. A child is needed because the link decision is made once.
std::string captured(const char *term, void (*print)()) {
  // Must live until read_file has run, since the output file is in this directory.
  temp_dir dir;
  std::string path = dir / "out";
  // The change to TERM and the redirected standard output stay in the child, so later calls start
  // from an unchanged parent.
  int status = in_child([&] {
    if (term)
      setenv("TERM", term, 1);
    else
      unsetenv("TERM");
    if (!std::freopen(path.c_str(), "w", stdout)) return 1;
    print();
    // Closing the stream writes out what is still buffered and reports a failed write, which the
    // status check in the parent then catches.
    return std::fclose(stdout) == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  return read_file(path);
}

// captured takes a plain function pointer, which cannot carry an argument, so the entry is passed
// through this variable. Set it before calling captured.
const char *current_entry;
void print_current_entry() { print_option_help("install", current_entry); }

// The expected terminal bytes: an OSC 8 sequence opens the link, bold is switched on around the
// text and reset, and an empty OSC 8 sequence closes the link.
std::string link(const std::string &fragment, const std::string &text) {
  return "\033]8;;" + std::string(package_manual_address) + "#" + fragment + "\033\\\033[1m" + text +
         "\033[0m\033]8;;\033\\";
}

struct entry_case {
  const char *entry;
  std::string rich;
};

TEST(PrintOptionHelp, EmphasisAndLinkTargets) {
  // The link text ends before the description, and the target is the program name followed by the
  // first option: "-g, --group=GROUP" gives install-g, and "--mode=MODE" gives install--mode
  // without the value. An entry without a dash uses its first word, so "none," gives installnone,
  // without the comma.
  const entry_case cases[] = {
      {"  -g, --group=GROUP   set group\n", "  " + link("install-g", "-g, --group=GROUP") + "   set group\n"},
      {"  -g GROUP  set group\n", "  " + link("install-g", "-g GROUP") + "  set group\n"},
      {"  -a, --all x  text\n", "  " + link("install-a", "-a, --all") + " x  text\n"},
      {"      --mode=MODE  m\n", "      " + link("install--mode", "--mode=MODE") + "  m\n"},
      {"  -x, --ex\tafter a tab\n", "  " + link("install-x", "-x, --ex") + "\tafter a tab\n"},
      {"  -q -r  two short options\n", "  " + link("install-q", "-q -r") + "  two short options\n"},
      {"  none, off  never (even with --backup)\n",
       "  " + link("installnone", "none,") + " off  never (even with --backup)\n"},
      {"  word -x  one blank before the dash\n",
       "  " + link("install-x", "word -x") + "  one blank before the dash\n"},
      {"plain words only\n", link("installplain", "plain") + " words only\n"},
  };
  for (const entry_case &c : cases) {
    current_entry = c.entry;
    EXPECT_EQ(captured("xterm", print_current_entry), c.rich) << c.entry;
    // Without a capable terminal the entry must come out byte for byte. The cast is needed because
    // a bare nullptr and the string literals would not deduce one element type for the list.
    for (const char *plain_term : {static_cast<const char *>(nullptr), "", "dumb"})
      EXPECT_EQ(captured(plain_term, print_current_entry), c.entry) << c.entry;
  }
}

TEST(PrintOptionHelp, HelpAndVersionLinkToTheHomePage) {
  current_entry = "      --version  show it\n";
  // This option links to the program's page under the home address instead of the manual, with the
  // usual fragment after it.
  EXPECT_EQ(captured("xterm", print_current_entry),
            "      \033]8;;" + std::string(package_home_address) +
                "install#install--version\033\\\033[1m--version\033[0m\033]8;;\033\\  show it\n");
}

void print_trailer_in(const char *locale) {
  // Leaving with a nonzero status makes the check in captured fail, so text printed in the wrong
  // locale is not compared.
  if (!std::setlocale(LC_ALL, locale)) std::exit(77);
  print_help_trailer("install");
}

TEST(PrintHelpTrailer, CLocaleGetsTheTranslationLineAndTheInstallNode) {
  std::string c_locale = captured(nullptr, [] { print_trailer_in("C"); });
  EXPECT_NE(c_locale.find("\nReport translation errors to <"), std::string::npos) << c_locale;
  EXPECT_TRUE(c_locale.starts_with("\nReport bugs to: ")) << c_locale;
  EXPECT_TRUE(c_locale.ends_with("info '(kitbox) install invocation'\n"));
}

void print_bracket_trailer() { print_help_trailer("["); }

// The web address keeps the program's own name "[", while the info node comes from the map and is
// "test invocation".
TEST(PrintHelpTrailer, MappedProgramsNameTheirNodeWithoutSuffix) {
  std::string text = captured(nullptr, print_bracket_trailer);
  EXPECT_TRUE(text.ends_with("Full documentation <" + std::string(package_home_address) +
                             "[>\nor available locally via: info '(kitbox) test invocation'\n"))
      << text;
}

// The loop stops at the row whose program is null, so the table must keep that row last. Since
// install is not listed, its node is formed from its own name.
TEST(InfoNodeMap, MapsTheSpecialProgramsAndEndsWithAnEmptyRow) {
  std::size_t rows = 0;
  while (info_node_map[rows].program) ++rows;
  EXPECT_EQ(rows, 6u);
  EXPECT_STREQ(info_node_map[0].node, "test invocation");
  for (std::size_t i = 0; i < rows; ++i) EXPECT_STRNE(info_node_map[i].program, "install");
}

std::string version_text_with(int authors) {
  const char *names[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11", nullptr};
  // Cuts the list after the wanted number of names. All eleven slots are still passed, so the
  // printer has to stop at the first null; with 11 authors this slot is null already.
  names[authors] = nullptr;
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *stream = open_memstream(&buffer, &size);
  // The last argument is cast because a variadic call does not convert a bare null constant to a
  // pointer.
  print_version_text(stream, "prog", "Pkg", "1.0", names[0], names[1], names[2], names[3], names[4], names[5],
                     names[6], names[7], names[8], names[9], names[10], static_cast<const char *>(nullptr));
  // The buffer and size are dependable only after the stream is flushed or closed, so the string
  // is built after this; the buffer is then ours to free.
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(PrintVersionText, CreditsForEveryNumberOfAuthors) {
  // Indexed by the number of authors. Nine is the most that are all named, so 10 and 11 share the
  // same text ending in "and others".
  const char *const credits[] = {
      "",
      "Written by A1.\n",
      "Written by A1 and A2.\n",
      "Written by A1, A2, and A3.\n",
      "Written by A1, A2, A3,\nand A4.\n",
      "Written by A1, A2, A3,\nA4, and A5.\n",
      "Written by A1, A2, A3,\nA4, A5, and A6.\n",
      "Written by A1, A2, A3,\nA4, A5, A6, and A7.\n",
      "Written by A1, A2, A3,\nA4, A5, A6, A7,\nand A8.\n",
      "Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, and A9.\n",
      "Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, A9, and others.\n",
      "Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, A9, and others.\n",
  };
  for (int authors = 0; authors <= 11; ++authors) {
    std::string text = version_text_with(authors);
    EXPECT_TRUE(text.starts_with("prog (Pkg) 1.0\nCopyright (C) 2026 ")) << text;
    EXPECT_NE(text.find(licence_address), std::string::npos);
    // The blank line before the credits is part of the match, so for zero authors, where the
    // credit is empty, the text must end right after it.
    EXPECT_TRUE(text.ends_with(std::string(".\n\n") + credits[authors])) << authors << ": " << text;
  }
}

}  // namespace
