// In a directory that others may write without the sticky bit, another user renames the private
// directory the installer has just made and puts one of the installer's own directories there in
// its place (root's, mode 0700, as the check of a private directory wants it): the installer must
// not take that directory for its own, which would have it remove the files kept there along with
// what a strip program left.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::asan_options_with;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

struct swap_form {
  const char *title;
  std::vector<std::string> options;  // before the operands "src ww/dst"
  int status;                         // of the run
  bool installed;                     // ww/dst holds the source afterwards
};

const swap_form swap_forms[] = {
    {"stripped", {"-s", "--strip-program=/bin/true"}, 0, true},
    {"stripped by a program that fails", {"-s", "--strip-program=/bin/false"}, 1, false},
    {"without a strip", {}, 0, true},
};

TEST(PrivateDirectorySwap, DirectoryOfTheInstallerPutInItsPlaceIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to play uid 65534 renaming root's directories";
  for (const swap_form &f : swap_forms) {
    SCOPED_TRACE(f.title);
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "ww").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "ww").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "ww/kept").c_str(), 0700), 0);
    write_file(dir / "ww/kept/precious", "precious\n", 0600);
    write_file(dir / "src", "new\n", 0644);

    run_options options;
    options.env = {std::string("LD_PRELOAD=") + PLANT_PRELOAD, "KITBOX_PLANT_SWAP=kept"};
    // A sanitized program wants its runtime loaded first; the order does not matter here.
    options.env.push_back(asan_options_with("verify_asan_link_order=0"));
    std::vector<std::string> args = f.options;
    args.insert(args.end(), {"src", "ww/dst"});
    run_result result = run_install(args, dir.path(), options);
    EXPECT_EQ(result.status, f.status) << result.err;
    EXPECT_FALSE(exists(dir / "ww/kept")) << "the directory was not swapped";

    // The swapped-in directory, wherever it is now, still holds its file and nothing else.
    std::set<std::string> names = names_under(dir / "ww");
    std::string precious;
    for (const std::string &name : names)
      if (name.size() > 9 && name.compare(name.size() - 9, 9, "/precious") == 0) precious = name;
    if (precious.empty()) {
      ADD_FAILURE() << "the directory's file was removed";
      continue;
    }
    EXPECT_EQ(read_file(dir / ("ww/" + precious)), "precious\n");
    EXPECT_EQ(names_under(dir / ("ww/" + precious.substr(0, precious.size() - 9))).size(), 1u);
    if (f.installed) {
      ASSERT_TRUE(exists(dir / "ww/dst"));
      EXPECT_EQ(read_file(dir / "ww/dst"), "new\n");
      EXPECT_EQ(permissions_of(dir / "ww/dst"), 0755u);
    } else {
      EXPECT_FALSE(exists(dir / "ww/dst"));
    }
  }
}

}  // namespace
