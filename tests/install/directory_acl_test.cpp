// Directories made under a parent with a default ACL get exactly the mode asked for (the
// default 0755 included), not the permissions the inherited ACL would give them.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Whether the access ACL says no more than the mode bits, and no default ACL is left.
bool mode_is_exact(const std::string &path) {
  acl_t access = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  acl_t inherited = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
  bool exact = access && inherited && acl_equiv_mode(access, nullptr) == 0 && acl_entries(inherited) == 0;
  acl_free(access);
  acl_free(inherited);
  return exact;
}

class DirectoryAcl : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "acl").c_str(), 0755), 0);
    acl_t inherited = acl_from_text("u::rwx,u:65534:rwx,g::---,m::rwx,o::---");
    ASSERT_NE(inherited, nullptr);
    int result = acl_set_file((dir / "acl").c_str(), ACL_TYPE_DEFAULT, inherited);
    int set_errno = errno;
    acl_free(inherited);
    if (result != 0) GTEST_SKIP() << "no default ACLs here: " << std::strerror(set_errno);
    write_file(dir / "src", "data\n");
  }
  temp_dir dir;
};

TEST_F(DirectoryAcl, DirectoriesAndLeadingDirectoriesGetTheirModesExactly) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, mode_t>> made;
  } cases[] = {
      {{"-d", "acl/dd"}, {{"acl/dd", 0755}}},
      {{"-d", "-m", "0750", "acl/m"}, {{"acl/m", 0750}}},
      {{"-d", "acl/a/b"}, {{"acl/a", 0755}, {"acl/a/b", 0755}}},
      {{"-D", "src", "acl/p/q/f"}, {{"acl/p", 0755}, {"acl/p/q", 0755}}},
  };
  for (const auto &c : cases) {
    run_result result = run_install(c.args, dir.path());
    ASSERT_EQ(result.status, 0) << c.args.back() << ": " << result.err;
    for (const auto &[name, mode] : c.made) {
      EXPECT_EQ(permissions_of(dir / name), mode) << name;
      EXPECT_TRUE(mode_is_exact(dir / name)) << name << " keeps an inherited ACL";
    }
  }
}

}  // namespace

// An existing directory's set-id bits follow the mode as for any other bit the mode mentions:
// five digits mention them all, four only those given. With or without a default ACL, which
// makes the mode go through an ACL.
TEST_F(DirectoryAcl, SetIdBitsOfAnExistingDirectoryFollowTheMode) {
  ASSERT_EQ(mkdir((dir / "plain").c_str(), 0755), 0);
  const struct {
    const char *mode;
    mode_t before, after;
  } cases[] = {
      {"00755", 02755, 0755}, {"00755", 06755, 0755}, {"0755", 02755, 02755},
      {"02755", 0755, 02755}, {"1755", 02755, 03755}, {"01755", 02755, 01755},
  };
  for (const char *parent : {"plain", "acl"}) {
    for (const auto &c : cases) {
      std::string name = dir / (std::string(parent) + "/x");
      rmdir(name.c_str());
      ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
      ASSERT_EQ(chmod(name.c_str(), c.before), 0);
      run_result result = run_install({"-d", "-m", c.mode, name}, dir.path());
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(permissions_of(name), c.after)
          << parent << " " << c.mode << " over 0" << std::oct << c.before;
    }
  }
}

// A file made where it inherits an ACL gets its mode through an ACL, so that no inherited
// entry keeps granting access.
TEST_F(DirectoryAcl, InstalledFilesGetTheirModesExactly) {
  for (const char *mode : {"0640", "4755"}) {
    run_result result = run_install({"-m", mode, "src", "acl/f"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(permissions_of(dir / "acl/f"), std::stoul(mode, nullptr, 8)) << mode;
    acl_t access = acl_get_file((dir / "acl/f").c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(acl_equiv_mode(access, nullptr), 0) << mode << ": an inherited entry is left";
    acl_free(access);
  }
}
