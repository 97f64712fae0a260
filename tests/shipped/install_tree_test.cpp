// The tree `make install` makes, staged under a temporary directory: the utilities under names of
// their own with the plain names aside, the administrator's tool in sbin, the plug-in in the
// plug-in directory and the shim in its private one, no file where an installed package has one
// (or would be shadowed by one on PATH), and the programs naming themselves as they were started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/staged_install.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kitbox::testing::exists;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;

class InstallTree : public kitbox::testing::staged_install_suite {
 protected:
  void SetUp() override {
    staged_install_suite::SetUp();
    if (PLAIN_NAMES_IN_BINDIR) GTEST_SKIP() << "configured with the plain names in the binary directory";
  }
};

TEST_F(InstallTree, EachFileWhereItBelongs) {
  const std::string bin = INSTALL_FULL_BINDIR "/", man1 = INSTALL_FULL_MANDIR "/man1/";
  for (const std::string &wanted :
       {bin + "kitbox-install", bin + "kitbox-test", man1 + "kitbox-install.1", man1 + "kitbox-test.1",
        std::string(INSTALL_FULL_SBINDIR "/xlator-static"), std::string(XLATOR_PLUGIN_FULL_DIR "/static.so"),
        std::string(PEQSHIM_FULL_DIR "/libpeqshim.so")})
    EXPECT_TRUE(exists(staged(wanted))) << wanted << " is not installed";
  for (const std::string &unwanted :
       {bin + "install", bin + "test", man1 + "install.1", man1 + "test.1", bin + "xlator-static",
        std::string(INSTALL_FULL_LIBDIR "/libpeqshim.so")})
    EXPECT_FALSE(exists(staged(unwanted))) << unwanted << " is installed";
  // The plain names lead to the same programs, and they alone are in their directory.
  std::set<std::string> plain;
  for (const auto &entry : fs::directory_iterator(staged(PLAIN_NAMES_FULL_DIR))) {
    const std::string name = entry.path().filename();
    plain.insert(name);
    EXPECT_TRUE(entry.is_symlink()) << name;
    EXPECT_EQ(fs::canonical(entry.path()), fs::canonical(staged(bin + "kitbox-" + name))) << name;
  }
  EXPECT_EQ(plain, (std::set<std::string>{"install", "test"}));
}

// No installed file takes the place of a packaged one, nor comes before one on PATH or MANPATH:
// each is looked up under its own name and, when under the prefix, under /usr as well.
TEST_F(InstallTree, NoFileWherePackagesHaveOne) {
  if (run_program({"dpkg-query", "--version"}).status != 0) GTEST_SKIP() << "no dpkg-query on this machine";
  const std::string prefix = INSTALL_PREFIX;
  std::vector<std::string> query = {"dpkg-query", "--search"};
  for (const auto &entry : fs::recursive_directory_iterator(staged_root())) {
    if (entry.is_directory() && !entry.is_symlink()) continue;
    const std::string installed = entry.path().string().substr(staged_root().size());
    query.push_back(installed);
    if (prefix != "/usr" && installed.starts_with(prefix + "/"))
      query.push_back("/usr" + installed.substr(prefix.size()));
  }
  ASSERT_GT(query.size(), 20u);
  // Status 1 means that some were not found, which is what is wanted; the names found are listed
  // on standard output.
  const run_result r = run_program(query);
  EXPECT_LE(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(InstallTree, ProgramsNameThemselvesAsStarted) {
  const std::string bin = INSTALL_FULL_BINDIR "/", plain = PLAIN_NAMES_FULL_DIR "/";
  struct started {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  const started cases[] = {
      {bin + "kitbox-install", {}, "kitbox-install: missing file operand\n"},
      {plain + "install", {}, "install: missing file operand\n"},
      {bin + "kitbox-test", {"1", "-eq", "x"}, "kitbox-test: invalid integer 'x'\n"},
      {plain + "test", {"1", "-eq", "x"}, "test: invalid integer 'x'\n"},
  };
  run_options options;
  options.env = {"LC_ALL=C", "LANGUAGE"};
  for (const started &c : cases) {
    std::vector<std::string> argv = {staged(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run_program(argv, options);
    EXPECT_NE(r.status, 0) << c.program;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message) << c.program;
  }
}

}  // namespace
