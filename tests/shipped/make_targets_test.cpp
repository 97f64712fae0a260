// The Makefile's own targets, run for real: make install and make uninstall on a small fixture
// project's build tree (an installation under a temporary prefix, staged or not; stopped half-way;
// against a package database planted in the staged tree, and as uid 65534 against this machine's),
// make clean's script, and make configure on this project with settings given together on the
// command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kitbox::testing::exists;
using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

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

const std::string system_path = "/usr/sbin:/usr/bin:/sbin:/bin";

// make, with nothing of the calling make or shell (MAKEFLAGS, PREFIX, DESTDIR...) leaking in; the
// packages the build needs are taken as there (-o deps), as the suite that runs this was built.
// A search path may be put before the system's, the run may be uid 65534's, and make may run under
// another program (strace).
run_result make(const std::vector<std::string> &args, const std::string &path_first = {}, bool as_nobody = false,
                const std::vector<std::string> &under = {}) {
  std::vector<std::string> argv = under;
  argv.insert(argv.end(), {"make", "--no-print-directory", "-o", "deps", "-C", SOURCE_DIR});
  argv.insert(argv.end(), args.begin(), args.end());
  run_options options;
  options.clear_env = true;
  options.env = {"PATH=" + (path_first.empty() ? system_path : path_first + ":" + system_path), "LC_ALL=C"};
  options.as_nobody = as_nobody;
  options.timeout_seconds = 120;
  return run_program(argv, options);
}

// A package database under root that says that the package base-files owns the given paths.
void plant_package_database(const std::string &root, const std::vector<std::string> &owned) {
  const std::string admindir = root + "/var/lib/dpkg";
  fs::create_directories(admindir + "/info");
  write_file(admindir + "/status",
             "Package: base-files\nStatus: install ok installed\nVersion: 1\nArchitecture: all\n"
             "Maintainer: nobody <nobody@localhost>\nDescription: the base system\n\n");
  write_file(admindir + "/info/base-files.list", joined(owned));
}

// A build of the fixture project in dir/build owned by uid 65534, who may reach it.
void build_fixture_for_nobody(const temp_dir &dir, const std::string &build, const std::vector<std::string> &settings) {
  std::vector<std::string> configure = {CMAKE_COMMAND, "-S", FIXTURE_DIR, "-B", build, "-G", "Ninja"};
  configure.insert(configure.end(), settings.begin(), settings.end());
  run_result r = run_program(configure);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_program({CMAKE_COMMAND, "--build", build});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const auto &entry : fs::recursive_directory_iterator(build))
    ASSERT_EQ(lchown(entry.path().c_str(), kitbox::testing::nobody_uid, kitbox::testing::nobody_gid), 0);
  ASSERT_EQ(chown(build.c_str(), kitbox::testing::nobody_uid, kitbox::testing::nobody_gid), 0);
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
  run_result run_target(const std::string &target, const std::string *destdir, const std::string &path_first = {},
                        const std::vector<std::string> &under = {}) {
    std::vector<std::string> args = {target, "BUILD=" + build};
    if (destdir) args.push_back("DESTDIR=" + *destdir);
    return make(args, path_first, false, under);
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

// A DESTDIR that is not there (moved, or on a disk not mounted now) is not taken for a tree whose
// files were all removed by hand: make uninstall refuses and keeps the record for when it is back.
TEST_F(FixtureInstall, UninstallRefusesMissingDestdir) {
  install_staged();
  const std::string moved = root / "moved";
  fs::rename(stage, moved);
  run_result r = run_target("uninstall", nullptr);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("DESTDIR=" + stage + " is not there; nothing removed"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(build + "/install_record.txt"));

  fs::rename(moved, stage);
  r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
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

// A directory on the way to installed files replaced by a link to elsewhere, where the very same
// files are: make uninstall neither removes them there nor leaves a file of its own behind (the
// directories that hold the link stay).
TEST_F(FixtureInstall, UninstallDoesNotFollowPlantedLinks) {
  for (const std::string planted : {"share/greet", "share", "bin"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(stage);
    install_staged();
    const std::string directory = stage + prefix + "/" + planted, elsewhere = root / "elsewhere";
    fs::remove_all(elsewhere);
    fs::copy(directory, elsewhere, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(directory);
    fs::create_symlink(elsewhere, directory);
    const std::vector<std::string> outside = tree_of(elsewhere);
    ASSERT_FALSE(outside.empty());

    const run_result r = run_target("uninstall", nullptr);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree_of(elsewhere), outside) << r.out;
    EXPECT_NE(r.out.find("(its directory leads elsewhere now)"), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const std::string &path : tree_of(stage))
      if (path != directory && !fs::is_directory(fs::symlink_status(path))) left.push_back(path);
    EXPECT_EQ(left, std::vector<std::string>{}) << r.out;
  }
}

// A file a package of the system installed into owns is never taken over, named as the package
// names it, through a link of that system, or as the debug file beside a program: make install
// refuses before it changes anything.
TEST_F(FixtureInstall, InstallRefusesFilesOfPackages) {
  const std::string real_prefix = prefix + "-real";
  struct owned_path {
    std::string listed;  // the path in the package's list
    std::string named;   // the installed path the refusal names
    std::string link;    // a link planted in the installed-into system, when not empty,
    std::string to;      // to this
  };
  const owned_path cases[] = {
      {prefix + "/bin/greet", prefix + "/bin/greet", "", ""},
      {prefix + "/share/greet/greeting.txt", prefix + "/share/greet/greeting.txt", "", ""},
      {prefix + "/bin/.debug/greet.debug", prefix + "/bin/.debug/greet.debug", "", ""},
      // The prefix leads elsewhere, where the package's file is.
      {real_prefix + "/bin/hello", prefix + "/bin/hello", prefix, fs::path(real_prefix).filename()},
      // A link at the root names the prefix another way, and the package names its file that way.
      {"/alias/bin/greet", prefix + "/bin/greet", "/alias", prefix.substr(1)},
  };
  for (const owned_path &c : cases) {
    SCOPED_TRACE(c.listed);
    fs::remove_all(stage);
    plant_package_database(stage, {c.listed});
    if (!c.link.empty()) {
      fs::create_directories(stage + real_prefix);
      fs::create_symlink(c.to, stage + c.link);
    }
    const std::vector<std::string> before = tree_of(stage);

    const run_result r = run_target("install", &stage);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("make install: " + stage + c.named + " is a file of the package base-files\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree_of(stage), before) << joined(tree_of(stage));
    EXPECT_FALSE(exists(build + "/install_record.txt"));
  }
}

// The same on this machine, with no DESTDIR: the fixture built for PREFIX=/usr installs a program
// named true, which the system's packages have there. It runs as uid 65534, so that an
// installation that is not refused fails for want of permission instead of replacing it.
TEST(LiveInstall, RefusesFileOfSystemPackage) {
  // Debian 12's package lists it as /bin/true, which leads there through the link /bin.
  const run_result owner = run_program({"dpkg-query", "--search", "/usr/bin/true", "/bin/true"});
  if (owner.out.empty()) GTEST_SKIP() << "no package on this machine owns /usr/bin/true";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  const std::string reason = kitbox::testing::why_nobody_cannot_run(SOURCE_DIR "/scripts/install-tree.sh");
  if (!reason.empty()) GTEST_SKIP() << reason;
  temp_dir dir;
  const std::string build = dir / "build";
  build_fixture_for_nobody(dir, build, {"-DCMAKE_INSTALL_PREFIX=/usr", "-DGREET_NAME=true"});

  // The root given as DESTDIR is this system too.
  for (const std::string destdir : {"", "DESTDIR=/", "DESTDIR=//"}) {
    SCOPED_TRACE(destdir);
    std::vector<std::string> args = {"install", "BUILD=" + build};
    if (!destdir.empty()) args.push_back(destdir);
    const run_result r = make(args, {}, true);
    EXPECT_NE(r.status, 0);
    const std::string package = owner.out.substr(0, owner.out.find(':'));
    EXPECT_NE(r.err.find("make install: /usr/bin/true is a file of the package " + package + "\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing installed"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(build + "/install_record.txt"));
  }
}

// A package installed after make install now owns one of its files (the same bytes): make uninstall
// keeps it, names the package, and removes the rest.
TEST_F(FixtureInstall, UninstallKeepsFilesPackagesTookOver) {
  install_staged();
  const std::string data = prefix + "/share/greet/greeting.txt";
  plant_package_database(stage, {data});
  const run_result r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(exists(stage + data));
  EXPECT_FALSE(exists(stage + prefix + "/bin/greet"));
  EXPECT_NE(r.out.find("Keeping: " + stage + data + " (a file of the package base-files now)"), std::string::npos)
      << r.out;
}

// Where a run of make install or make uninstall is stopped: at the first run of a program, which
// kills the script that started it as a power cut would, or where strace kills each process at
// its first call of a system call (a helper or a tool in the middle of its work).
struct stop {
  std::string program;
  std::string syscall;
};

std::string shown(const stop &s) { return s.program.empty() ? "at " + s.syscall + "()" : "at " + s.program; }

bool have_strace() { return run_program({"strace", "-V"}).status == 0; }

// Runs a target of the fixture stopped as s says; the arguments for FixtureInstall::run_target.
struct stopped_run {
  std::string path_first;
  std::vector<std::string> under;
};

stopped_run prepare(const stop &s, const std::string &stops) {
  fs::remove_all(stops);
  fs::create_directories(stops);
  if (!s.program.empty()) {
    write_file(stops + "/" + s.program, "#!/bin/sh\nkill -KILL $PPID\nexit 1\n", 0755);
    return {stops, {}};
  }
  return {{}, {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + s.syscall + ":signal=KILL:when=1"}};
}

// make install stopped at each step it takes, then run again and followed by make uninstall:
// exactly the tree from before the first is left, and the record was never half written.
TEST_F(FixtureInstall, InterruptedInstallRunAgainLeavesNothing) {
  const std::string stops = root / "stops";
  const stop stops_at[] = {{"cmake", ""}, {"strip", ""}, {"objcopy", ""}, {"sha256sum", ""}, {"mv", ""},
                           {"realpath", ""}, {"", "fchmod"}, {"", "renameat2"}};
  for (const stop &s : stops_at) {
    SCOPED_TRACE(shown(s));
    if (s.program.empty() && !have_strace()) continue;
    fs::remove_all(stage);
    const stopped_run how = prepare(s, stops);
    run_result r = run_target("install", &stage, how.path_first, how.under);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    const std::string record = build + "/install_record.txt";
    if (exists(record)) {
      const std::string text = read_file(record);
      EXPECT_TRUE(text.starts_with("destdir " + stage + "\n")) << text;
      EXPECT_TRUE(text.ends_with("\n")) << text;
    }

    install_staged();
    r = run_target("uninstall", nullptr);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
  }
}

// make uninstall stopped at each step it takes and run again removes everything; a stop never
// leaves a directory behind that the second run does not remove.
TEST_F(FixtureInstall, InterruptedUninstallRunAgainLeavesNothing) {
  const std::string stops = root / "stops";
  const stop stops_at[] = {{"rm", ""}, {"rmdir", ""}, {"sha256sum", ""}, {"realpath", ""}, {"find", ""},
                           {"", "unlinkat"}, {"", "rmdir"}};
  for (const stop &s : stops_at) {
    SCOPED_TRACE(shown(s));
    if (s.program.empty() && !have_strace()) continue;
    fs::remove_all(stage);
    install_staged();
    const stopped_run how = prepare(s, stops);
    run_target("uninstall", nullptr, how.path_first, how.under);
    if (exists(build + "/install_record.txt")) {
      const run_result r = run_target("uninstall", nullptr);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
  }
}

// A package database that cannot be read stops make install before it changes anything, and make
// uninstall before it removes anything: neither can tell which files are the packages'.
TEST_F(FixtureInstall, UnreadablePackageDatabaseStops) {
  const std::string admindir = stage + "/var/lib/dpkg";
  fs::create_directories(admindir);
  write_file(admindir + "/status", "not a package database\n");
  run_result r = run_target("install", &stage);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("cannot look up the files of the packages in " + admindir), std::string::npos) << r.err;
  EXPECT_FALSE(exists(stage + prefix));

  fs::remove(admindir + "/status");
  install_staged();
  write_file(admindir + "/status", "not a package database\n");
  const std::vector<std::string> installed = tree_of(stage);
  r = run_target("uninstall", nullptr);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(tree_of(stage), installed);
}

// An installation that fails part of the way (here a DESTDIR that uid 65534 may not write) fails
// make install, and records no file.
TEST(NobodyInstall, FailedInstallationFails) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
  const std::string reason = kitbox::testing::why_nobody_cannot_run(SOURCE_DIR "/scripts/install-tree.sh");
  if (!reason.empty()) GTEST_SKIP() << reason;
  temp_dir dir;
  const std::string build = dir / "build", closed = dir / "closed";
  build_fixture_for_nobody(dir, build, {"-DCMAKE_INSTALL_PREFIX=/opt/greet"});
  fs::create_directories(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
  const run_result r = make({"install", "BUILD=" + build, "DESTDIR=" + closed}, {}, true);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(tree_of(closed), std::vector<std::string>{});
  if (exists(build + "/install_record.txt")) {
    EXPECT_EQ(read_file(build + "/install_record.txt").find("\nfile\t"), std::string::npos);
  }
}

// make clean keeps the install record, so that make uninstall after it still removes everything.
TEST_F(FixtureInstall, UninstallAfterClean) {
  install_staged();
  run_options options;
  options.cwd = SOURCE_DIR;
  run_result r = run_program({SOURCE_DIR "/scripts/clean.sh", build, root / "never-built"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(build), std::vector<std::string>{build + "/install_record.txt"});
  EXPECT_NE(r.out.find("install_record.txt is kept"), std::string::npos) << r.out;

  r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
  r = run_target("install", &stage);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nothing is built"), std::string::npos) << r.err;
}

// A prefix with a space and a quote, given again to make install, is the configured one, and a
// DESTDIR with them is the one recorded.
TEST_F(FixtureInstall, PrefixWithSpaceGivenAgain) {
  const std::string spaced = root / "it's spaced", stage = root / "stage's here";
  configure_and_build({"-DCMAKE_INSTALL_PREFIX=" + spaced});
  run_result r = make({"install", "BUILD=" + build, "DESTDIR=" + stage, "PREFIX=" + spaced});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(exists(stage + spaced + "/bin/greet")) << joined(tree_of(stage));
  r = run_target("uninstall", nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(stage), std::vector<std::string>{}) << joined(tree_of(stage));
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
      // Values with spaces, quotes and commas stay one value each, as given.
      {{"CMAKE_FLAGS=-DKITBOX_PLAIN_NAMES_IN_BINDIR=ON", "PREFIX=/opt/kit box", "BUILD_TYPE=Release",
        "CFLAGS=-DA -DB"},
       {"CMAKE_INSTALL_PREFIX:PATH=/opt/kit box", "CMAKE_BUILD_TYPE:STRING=Release", "CMAKE_C_FLAGS:STRING=-DA -DB",
        "KITBOX_PLAIN_NAMES_IN_BINDIR:BOOL=ON"}},
      {{"PREFIX=/opt/it's", "CXXFLAGS=-DKITBOX_NAME='a b'", "LDFLAGS=-Wl,-z,relro -Wl,-z,now"},
       {"CMAKE_INSTALL_PREFIX:PATH=/opt/it's", "CMAKE_CXX_FLAGS:STRING=-DKITBOX_NAME='a b'",
        "CMAKE_EXE_LINKER_FLAGS:STRING=-Wl,-z,relro -Wl,-z,now", "CMAKE_SHARED_LINKER_FLAGS:STRING=-Wl,-z,relro -Wl,-z,now"}},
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

// Reconfiguring an existing tree names every setting that changes on a line of its own, the
// preset's among them, and says nothing when none does.
TEST(MakeSettings, ConfigureNamesEachChangedSetting) {
  temp_dir dir;
  const std::string build = dir / "build", configure = SOURCE_DIR "/scripts/configure.sh";
  run_options in_fixture;
  in_fixture.cwd = FIXTURE_DIR;
  run_result r = run_program({configure, "default", build, "-DCMAKE_INSTALL_PREFIX=/opt/a"}, in_fixture);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = run_program({configure, "default", build, "-DCMAKE_INSTALL_PREFIX=/opt/b", "-DGREET_NAME:STRING=salute",
                   "-DCMAKE_INSTALL_PREFIX=/opt/b"},
                  in_fixture);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configure: " + build + ": CMAKE_INSTALL_PREFIX changes from '/opt/a' to '/opt/b'\n" +
                       "configure: " + build + ": GREET_NAME changes from 'greet' to 'salute'\n");
  const std::string cache = read_file(build + "/CMakeCache.txt");
  EXPECT_NE(cache.find("\nCMAKE_INSTALL_PREFIX:PATH=/opt/b\n"), std::string::npos);
  EXPECT_NE(cache.find("\nGREET_NAME:STRING=salute\n"), std::string::npos);

  r = run_program({configure, "default", build, "-DCMAKE_INSTALL_PREFIX=/opt/b", "-DGREET_NAME=salute"}, in_fixture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // The preset "hello" names GREET_NAME (its environment is no setting), and a setting given wins
  // over it.
  r = run_program({configure, "hello", build}, in_fixture);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configure: " + build + ": GREET_NAME changes from 'salute' to 'hello'\n");
  EXPECT_NE(read_file(build + "/CMakeCache.txt").find("\nGREET_NAME:STRING=hello\n"), std::string::npos);
  r = run_program({configure, "hello", build}, in_fixture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = run_program({configure, "hello", build, "-DGREET_NAME=salute"}, in_fixture);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configure: " + build + ": GREET_NAME changes from 'hello' to 'salute'\n");
  EXPECT_NE(read_file(build + "/CMakeCache.txt").find("\nGREET_NAME:STRING=salute\n"), std::string::npos);
}

}  // namespace
