// The manual pages as `make install` ships them: one per program and one for the configuration
// format, each rendered by mandoc without a warning, each with the sections a reader looks for,
// and each naming every option that its program's --help prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/staged_install.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;

struct page {
  const char *file;     // under the manual directory
  const char *program;  // the installed program whose --help the page must cover, or null
};

const page pages[] = {
    {"man1/kitbox-install.1", INSTALL_FULL_BINDIR "/kitbox-install"},
    {"man1/kitbox-test.1", nullptr},
    {"man1/lobby-mock.1", nullptr},
    {"man1/lobby-login.1", INSTALL_FULL_BINDIR "/lobby-login"},
    {"man8/xlator-static.8", INSTALL_FULL_SBINDIR "/xlator-static"},
    {"man5/static.5", nullptr},
};

class ManualPages : public kitbox::testing::staged_install_suite {
 protected:
  void SetUp() override {
    if (std::string(MANDOC).find("NOTFOUND") != std::string::npos)
      GTEST_SKIP() << "mandoc (package mandoc) is not installed";
    staged_install_suite::SetUp();
  }
  static std::string path_of(const page &p) { return staged(INSTALL_FULL_MANDIR "/" + std::string(p.file)); }
  // The page as a reader sees it: plain text without overstriking.
  static std::string rendered(const page &p) {
    const run_result r = run_program({MANDOC, "-T", "ascii", "-O", "width=200", path_of(p)});
    EXPECT_EQ(r.status, 0) << p.file << ": " << r.err;
    std::string text;
    for (char c : r.out) {
      if (c == '\b') {
        if (!text.empty()) text.pop_back();
      } else {
        text += c;
      }
    }
    return text;
  }
};

TEST_F(ManualPages, EveryPageIsInstalledAndLintClean) {
  for (const page &p : pages) {
    struct stat status {};
    ASSERT_EQ(stat(path_of(p).c_str(), &status), 0) << p.file << " is not installed";
    const run_result r = run_program({MANDOC, "-T", "lint", "-W", "warning", path_of(p)});
    EXPECT_EQ(r.status, 0) << p.file;
    EXPECT_EQ(r.out + r.err, "") << p.file;
  }
}

TEST_F(ManualPages, EveryPageHasTheSectionsReadersLookFor) {
  for (const page &p : pages) {
    const std::string source = read_file(path_of(p));
    std::vector<std::string> wanted = {"NAME",        "SYNOPSIS", "DESCRIPTION", "EXIT STATUS",
                                       "ENVIRONMENT", "EXAMPLES", "SEE ALSO"};
    // A configuration format has no options and no exit status.
    if (std::string(p.file).starts_with("man5/"))
      wanted = {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"};
    else
      wanted.push_back("OPTIONS");
    for (const std::string &section : wanted) {
      const bool found = source.find("\n.SH " + section + "\n") != std::string::npos ||
                         source.find("\n.SH \"" + section + "\"\n") != std::string::npos;
      EXPECT_TRUE(found) << p.file << " lacks " << section;
    }
  }
}

// Every option word that --help prints (-x, --long), as the program prints it at test time.
std::set<std::string> options_in_help(const std::string &program) {
  run_options options;
  options.env = {"LC_ALL=C", "LANGUAGE", "TERM"};
  const run_result r = run_program({program, "--help"}, options);
  // A program without --help answers with its usage on standard error.
  const std::string help = r.out + r.err;
  static const std::regex option(R"re((^|[\s,\[(|])(--?[A-Za-z][-A-Za-z0-9]*))re");
  std::set<std::string> found;
  for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m) found.insert((*m)[2]);
  return found;
}

bool mentions(const std::string &text, const std::string &word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    const bool starts = at == 0 || !is_word(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !is_word(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

TEST_F(ManualPages, EveryOptionOfTheHelpIsInThePage) {
  for (const page &p : pages) {
    if (p.program == nullptr) continue;
    const std::set<std::string> options = options_in_help(staged(p.program));
    ASSERT_GE(options.size(), 2u) << p.program << " --help lists no options";
    const std::string text = rendered(p);
    for (const std::string &option : options)
      EXPECT_TRUE(mentions(text, option)) << p.file << " does not mention " << option;
  }
}

}  // namespace
