// The German catalogue at work: install and test, installed under a temporary directory, find the
// catalogues installed beside them and speak German in a German locale, keep the help trailer's
// translation line to non-English locales, and quote names with the quotation marks the
// catalogue gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/staged_install.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;

std::string staged;         // what DESTDIR was
std::string why_not_ready;  // a reason to skip: what this machine cannot do
std::string setup_failure;  // what went wrong in installing the catalogues

bool exists(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

class German : public testing::Test {
 protected:
  void SetUp() override {
    if (!why_not_ready.empty()) GTEST_SKIP() << why_not_ready;
    ASSERT_EQ(setup_failure, "");
  }
  // By their plain names, which lead to the installed programs: the catalogues are found beside
  // the program, wherever the name that started it is.
  static std::string program(const char *name) { return staged + PLAIN_NAMES_FULL_DIR "/" + name; }
  // Runs an installed utility in the given locale, with LANGUAGE as given (empty: unset).
  static run_result run(const char *name, std::vector<std::string> args,
                        const std::string &locale = "de_DE.UTF-8", const std::string &language = "de") {
    run_options options;
    options.env = {"LOCPATH=" TEST_LOCALES,
                   "LC_ALL=" + locale,
                   "TERM",
                   "LANG",
                   "LC_MESSAGES",
                   language.empty() ? std::string("LANGUAGE") : "LANGUAGE=" + language};
    args.insert(args.begin(), program(name));
    return run_program(args, options);
  }
};

TEST_F(German, InstallDiagnostics) {
  const std::string install = program("install");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "install: fehlender Dateioperand\n„" + install + " --help“ gibt weitere Informationen.\n"},
      // Names quoted for the shell keep their shell quotes; the others get the catalogue's marks.
      {{"-o", "kitbox-no-such-user", "a", "b"}, "install: ungültiger Benutzer 'kitbox-no-such-user'\n"},
      {{"-m", "u+q", "a", "b"}, "install: ungültiger Modus „u+q“\n"},
  };
  for (const auto &[args, expected] : cases) {
    const run_result r = run("install", args);
    EXPECT_EQ(r.status, 1) << expected;
    EXPECT_EQ(r.err, expected);
  }
  // Without LANGUAGE the locale alone chooses German.
  EXPECT_EQ(run("install", {}, "de_DE.UTF-8", "").err,
            "install: fehlender Dateioperand\n„" + install + " --help“ gibt weitere Informationen.\n");
}

TEST_F(German, TestDiagnostics) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"1", "-eq", "x"}, "test: ungültige ganze Zahl „x“\n"},
      // The right mark inside a name is escaped, as with any locale's marks.
      {{"a“b", "-eq", "1"}, "test: ungültige ganze Zahl „a\\“b“\n"},
      {{"a", "b", "c", "d", "e"}, "test: überzähliges Argument „b“\n"},
      {{"a", "-o", "(", "b"}, "test: „)“ erwartet\n"},
      {{"(", "a", "b", "c", "d"}, "test: „)“ erwartet, „b“ gefunden\n"},
      {{"-x", "y", "z"}, "test: „y“: binärer Operator erwartet\n"},
  };
  for (const auto &[args, expected] : cases) {
    const run_result r = run("test", args);
    EXPECT_EQ(r.status, 2) << expected;
    EXPECT_EQ(r.err, expected);
  }
}

TEST_F(German, InstallHelpAndVersion) {
  run_result r = run("install", {"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string install = program("install");
  for (const std::string &line :
       {"Aufruf: " + install + " [OPTION]... [-T] SOURCE DEST\n",
        "  oder: " + install + " [OPTION]... -d DIRECTORY...\n",
        std::string("  -b                      wie --backup, aber ohne Argument\n"),
        std::string("  simple, never   immer einfache Sicherungen anlegen\n"),
        std::string("Fehler melden Sie an: "), std::string("Homepage von Orchard kitbox: <"),
        std::string("Übersetzungsfehler melden Sie an <"), std::string("Vollständige Dokumentation <"),
        std::string("oder lokal verfügbar mit: info '(kitbox) install invocation'\n")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos);

  r = run("install", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nLizenz: die unter <"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nGeschrieben von den Entwicklern von Orchard kitbox.\n"), std::string::npos)
      << r.out;
}

// The invitation to report translation errors is left out in English locales only, whatever
// language the messages come in.
TEST_F(German, TranslationLineFollowsTheLocaleName) {
  run_result r = run("install", {"--help"}, "en_US.UTF-8", "de");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Aufruf: "), std::string::npos);
  EXPECT_EQ(r.out.find("Übersetzungsfehler"), std::string::npos);
  EXPECT_NE(r.out.find("\nVollständige Dokumentation <"), std::string::npos);

  // The C locale ignores LANGUAGE: English, with the line.
  r = run("install", {"--help"}, "C", "de");
  EXPECT_NE(r.out.find("Usage: "), std::string::npos);
  EXPECT_NE(r.out.find("\nReport translation errors to <"), std::string::npos);
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  kitbox::testing::temp_dir scratch;
  staged = scratch.path();
  const std::string catalogues = staged + INSTALL_FULL_LOCALEDIR;
  if (!exists(TEST_LOCALES "/de_DE.UTF-8"))
    why_not_ready = "the de_DE.UTF-8 locale could not be built (localedef)";
  else if (!exists(TEST_LOCALES "/en_US.UTF-8"))
    why_not_ready = "the en_US.UTF-8 locale could not be built (localedef)";
  setup_failure = kitbox::testing::install_build_under(staged);
  for (const char *domain : {"kitbox", "portkit"})
    if (setup_failure.empty() && !exists(catalogues + "/de/LC_MESSAGES/" + domain + ".mo"))
      setup_failure = "make install put no German " + std::string(domain) + ".mo in " + catalogues;
  return RUN_ALL_TESTS();
}
