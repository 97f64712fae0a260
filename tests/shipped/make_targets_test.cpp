// The Makefile's own targets, run for real: make install and make uninstall on a small fixture
// project's build tree (an installation under a temporary prefix, staged or not), and make
// configure on this project with settings given together on the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

bool exists(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Every path under root, files and directories, for messages and emptiness checks.
std::vector<std::string> tree_of(const std::string &root) {
  std::vector<std::string> paths;
  if (!exists(root)) return paths;
  for (const auto &entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
  return paths;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

// make, with nothing of the calling make or shell (MAKEFLAGS, PREFIX, DESTDIR...) leaking in; the
// packages the build needs are taken as there (-o deps), as the suite that runs this was built.
run_result make(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"make", "--no-print-directory", "-o", "deps", "-C", SOURCE_DIR};
  argv.insert(argv.end(), args.begin(), args.end());
  run_options options;
  options.clear_env = true;
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  options.timeout_seconds = 120;
  return run_program(argv, options);
}

// A build of the fixture project: a program (with its debug information), a data file and a link
// to the program, installed under the prefix live/ of a temporary directory.
class FixtureInstall : public ::testing::Test {
 protected:
  void SetUp() override { configure_and_build({}); }

  void configure_and_build(const std::vector<std::string> &settings) {
    std::vector<std::string> configure = {CMAKE_COMMAND, "-S", FIXTURE_DIR, "-B", build, "-G", "Ninja",
                                          "-DCMAKE_INSTALL_PREFIX=" + prefix};
    configure.insert(configure.end(), settings.begin(), settings.end());
    run_result r = run_program(configure);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_program({CMAKE_COMMAND, "--build", build});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // make install or make uninstall of the fixture's build, with DESTDIR=destdir when given.
  run_result run_target(const std::string &target, const std::string *destdir) {
    std::vector<std::string> args = {target, "BUILD=" + build};
    if (destdir) args.push_back("DESTDIR=" + *destdir);
    return make(args);
  }
  void install_staged() {
    const run_result r = run_target("install", &stage);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(exists(stage + prefix + "/bin/greet")) << joined(tree_of(stage));
  }

  temp_dir root;
  const std::string build = root / "build", prefix = root / "live", stage = root / "stage";
};

// The administrator who staged an installation and then forgot DESTDIR: the live files under the
// prefix are never touched, even where they are the very same bytes; another DESTDIR is refused.
TEST_F(FixtureInstall, UninstallWithoutDestdirLeavesLiveFilesAlone) {
  install_staged();
  const std::string live_program = prefix + "/bin/greet", live_data = prefix + "/share/greet/greeting.txt";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/share/greet");
  write_file(live_program, "the system's own program\n", 0755);
  fs::copy_file(stage + live_data, live_data);
  const std::string data = read_file(live_data);

  const std::string empty, other = root / "other";
  for (const std::string *wrong : {&empty, &other}) {
    const run_result refused = run_target("uninstall", wrong);
    EXPECT_NE(refused.status, 0) << "DESTDIR=" << *wrong;
    EXPECT_NE(refused.err.find("installed with DESTDIR=" + stage), std::string::npos) << refused.err;
    EXPECT_TRUE(exists(stage + live_data)) << "DESTDIR=" << *wrong << " removed a staged file";
  }

  const run_result r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
  EXPECT_EQ(read_file(live_program), "the system's own program\n");
  EXPECT_EQ(read_file(live_data), data);
}

// A file edited or a link redirected after the installation is somebody's data now: it stays, and
// make uninstall says so; everything else goes.
TEST_F(FixtureInstall, UninstallKeepsWhatChangedSinceInstalled) {
  install_staged();
  const std::string data = stage + prefix + "/share/greet/greeting.txt", link = stage + prefix + "/bin/hello";
  write_file(data, "edited by hand\n");
  fs::remove(link);
  fs::create_symlink("elsewhere", link);

  const run_result r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(data), "edited by hand\n");
  EXPECT_EQ(fs::read_symlink(link), "elsewhere");
  EXPECT_FALSE(exists(stage + prefix + "/bin/greet"));
  EXPECT_FALSE(exists(stage + prefix + "/bin/.debug"));
  EXPECT_NE(r.out.find("Keeping: " + data), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("kept"), std::string::npos) << r.err;
}

// A second installation of a rebuilt tree that installs other files: make uninstall removes the
// files of both, debug files included, and the directories they made, and then has nothing left.
TEST_F(FixtureInstall, UninstallRemovesFilesOfEarlierInstallations) {
  install_staged();
  configure_and_build({"-DGREET_NAME=salute"});
  const run_result again = run_target("install", &stage);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(exists(stage + prefix + "/bin/salute"));
  EXPECT_TRUE(exists(stage + prefix + "/bin/greet"));

  run_result r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
  r = run_target("uninstall", nullptr);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nothing installed"), std::string::npos) << r.err;
}

// While an installation is recorded, one under another DESTDIR would make it impossible to remove.
TEST_F(FixtureInstall, InstallUnderAnotherDestdirRefused) {
  install_staged();
  const std::string other = root / "other";
  const run_result r = run_target("install", &other);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("run make uninstall first"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(other));
}

// The installed program is stripped, and gdb still finds its debug information under a prefix that
// is not /usr, without any setting.
TEST_F(FixtureInstall, DebuggerFindsDebugInformation) {
  if (run_program({"gdb", "--version"}).status != 0) GTEST_SKIP() << "no gdb on this machine";
  install_staged();
  const std::string program = stage + prefix + "/bin/greet";
  const run_result sections = run_program({"readelf", "-S", "-W", program});
  ASSERT_EQ(sections.status, 0) << sections.err;
  EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << "the installed program is not stripped";

  run_options options;
  options.clear_env = true;
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + root.path(), "LC_ALL=C"};
  const run_result r =
      run_program({"gdb", "-nx", "-batch", "-ex", "set debuginfod enabled off", "-ex", "break main", program}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Breakpoint 1 at "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("greet.c, line "), std::string::npos) << r.out << r.err;
}

// Settings given together on make's command line all reach the build tree's cache.
TEST(MakeSettings, CommandLineFlagsAddToOtherSettings) {
  struct given_together {
    std::vector<std::string> args;
    std::vector<std::string> cached;
  };
  const given_together cases[] = {
      {{"PREFIX=/usr", "BUILD_TYPE=MinSizeRel", "CXXFLAGS=-DKITBOX_GIVEN", "CMAKE_FLAGS=-DKITBOX_PLAIN_NAMES_IN_BINDIR=ON"},
       {"CMAKE_INSTALL_PREFIX:PATH=/usr", "CMAKE_BUILD_TYPE:STRING=MinSizeRel", "CMAKE_CXX_FLAGS:STRING=-DKITBOX_GIVEN",
        "KITBOX_PLAIN_NAMES_IN_BINDIR:BOOL=ON"}},
      {{"SANITIZE=1", "PREFIX=/opt/kitbox", "CMAKE_FLAGS=-DKITBOX_PLAIN_NAMES_IN_BINDIR=ON"},
       {"KITBOX_SANITIZE:BOOL=ON", "CMAKE_BUILD_TYPE:STRING=Debug", "CMAKE_INSTALL_PREFIX:PATH=/opt/kitbox",
        "KITBOX_PLAIN_NAMES_IN_BINDIR:BOOL=ON"}},
  };
  for (const given_together &c : cases) {
    temp_dir dir;
    std::vector<std::string> args = {"configure", "BUILD=" + dir / "build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = make(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string cache = read_file(dir / "build/CMakeCache.txt");
    for (const std::string &entry : c.cached)
      EXPECT_NE(cache.find("\n" + entry + "\n"), std::string::npos) << entry << " is not in the cache; given " << args[2];
  }
}

// Reconfiguring an existing tree names every setting that changes on a line of its own, and says
// nothing when none does.
TEST(MakeSettings, ConfigureNamesEachChangedSetting) {
  temp_dir dir;
  const std::string build = dir / "build", configure = SOURCE_DIR "/scripts/configure.sh";
  run_options in_fixture;
  in_fixture.cwd = FIXTURE_DIR;
  run_result r = run_program({configure, build, "-DCMAKE_INSTALL_PREFIX=/opt/a"}, in_fixture);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = run_program({configure, build, "-DCMAKE_INSTALL_PREFIX=/opt/b", "-DGREET_NAME:STRING=salute",
                   "-DCMAKE_INSTALL_PREFIX=/opt/b"},
                  in_fixture);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configure: " + build + ": CMAKE_INSTALL_PREFIX changes from '/opt/a' to '/opt/b'\n" +
                       "configure: " + build + ": GREET_NAME changes from 'greet' to 'salute'\n");
  const std::string cache = read_file(build + "/CMakeCache.txt");
  EXPECT_NE(cache.find("\nCMAKE_INSTALL_PREFIX:PATH=/opt/b\n"), std::string::npos);
  EXPECT_NE(cache.find("\nGREET_NAME:STRING=salute\n"), std::string::npos);

  r = run_program({configure, build, "-DCMAKE_INSTALL_PREFIX=/opt/b", "-DGREET_NAME=salute"}, in_fixture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
