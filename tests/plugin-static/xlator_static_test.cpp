// xlator-static as administrators run it: mapping commands through the plug-in, configuration
// commands on a file, exit statuses and messages.
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "host.h"
#include "testing/process.h"

using host_test::account_named;
using host_test::accounts;
using kitbox::testing::asan_options_with;
using kitbox::testing::in_child;
using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

// Every test gets its own temporary directory and a fresh configuration file, so tests may
// rewrite, replace or edit the file without touching each other.
class Tool : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running. The group of daemon is written by its
  // looked-up name, because a group need not be called after the user whose primary group it is.
  void SetUp() override {
    if (accounts().size() != 4)
      GTEST_SKIP() << "this machine lacks one of the users root, daemon, bin, nobody";
    write_file(config, "[Static]\nalice@EXAMPLE = root\nsvc = daemon\nsvc-group = " +
                           account_named("daemon").group_name + "\nbinary = bin\n");
  }
  // Puts the options before the command, as the tool expects them, and reads `config` at the time
  // of the call. A test can therefore rewrite the file, or point `config` at another path, between
  // two runs.
  run_result run(std::vector<std::string> args, const std::string &verbosity = "0") {
    std::vector<std::string> argv = {XLATOR_STATIC, "-c", config, "-p", PLUGIN_PATH, "-v", verbosity};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
  temp_dir dir;
  // Initialised from `dir`, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::string config = dir / "nfs.conf";
};

TEST_F(Tool, MappingCommandsPrintOneLine) {
  const auto &root = account_named("root");
  const auto &daemon = account_named("daemon");
  // The last two cases map back from number to name. Both svc and svc-group lead to the group of
  // daemon in the usual setup where that group is also named daemon, and svc is the expected
  // answer. The empty stderr further needs each local name in the fixture to exist both as a user
  // and as a group, since the plug-in looks up every tag in both tables when it starts and logs
  // failures at verbosity 0.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"user", "alice@EXAMPLE"}, std::to_string(root.uid) + "\n"},
      {{"user", "binary"}, std::to_string(account_named("bin").uid) + "\n"},
      {{"group", "svc-group"}, std::to_string(daemon.gid) + "\n"},
      {{"principal", "krb5", "svc"}, std::to_string(daemon.uid) + " " + std::to_string(daemon.gid) + "\n"},
      {{"uid", std::to_string(daemon.uid)}, "svc\n"},
      {{"gid", std::to_string(daemon.gid)}, "svc\n"},
  };
  for (const auto &[args, expected] : cases) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_EQ(r.out, expected) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(Tool, GroupsListsTheGroupIds) {
  const auto &root = account_named("root");
  gid_t expected[256];
  int count = 256;
  // `count` goes in as the room in the array and comes back as the number of groups. With more
  // than 256 groups the call returns -1 and the test stops here instead of reading past the array.
  // The tool has to print the ids in the same order as this call gives them.
  ASSERT_GE(getgrouplist("root", root.gid, expected, &count), 0);
  std::string line;
  for (int i = 0; i < count; ++i) line += (i == 0 ? "" : " ") + std::to_string(expected[i]);
  run_result r = run({"groups", "krb5", "alice@EXAMPLE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line + "\n");
  // The last argument is MAX, the number of entries the caller has room for. With room for 0
  // nothing may reach stdout, and the second error line tells the count that would have been
  // enough.
  r = run({"groups", "krb5", "alice@EXAMPLE", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "xlator-static: groups: Numerical result out of range\n"
            "xlator-static: groups: " +
                std::to_string(count) + " entries needed, MAX is 0\n");
}

TEST_F(Tool, PluginFailuresNameTheCommandAndTheError) {
  // The added tag resolves to neither a user nor a group, so each run below starts with two
  // failure lines from the plug-in's start, before the command gets its turn.
  write_file(config, read_file(config) + "ghost = kitbox-no-such-user\n");
  // Upper-case KRB5 is an invalid argument, so the mechanism name is matched with its case.
  // 4000000000 fits in 32 bits and gets as far as the lookup, unlike 4294967296, which is a usage
  // error. Looking up the group ghost logs the plug-in's line once more, after the two from the
  // start.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"user", "nobody-listed"}, "xlator-static: user: No such file or directory\n"},
      {{"principal", "KRB5", "svc"}, "xlator-static: principal: Invalid argument\n"},
      {{"groups", "KRB5", "svc"}, "xlator-static: groups: Invalid argument\n"},
      {{"uid", "4000000000"}, "xlator-static: uid: No such file or directory\n"},
      {{"group", "ghost"},
       "static_getgrnam: local group 'kitbox-no-such-user' for 'ghost' not found\n"
       "xlator-static: group: No such file or directory\n"},
  };
  for (const auto &[args, expected] : cases) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    // init logs the ghost tag for both tables first
    std::string err = r.err;
    std::string init_lines =
        "static_getpwnam: localname 'kitbox-no-such-user' for 'ghost' not found\n"
        "static_getgrnam: local group 'kitbox-no-such-user' for 'ghost' not found\n";
    // Has to be an assertion that ends the test: if stderr were shorter than these lines, the
    // `substr` below would throw.
    ASSERT_EQ(err.substr(0, init_lines.size()), init_lines);
    EXPECT_EQ(err.substr(init_lines.size()), expected);
  }
}

TEST_F(Tool, VerbosityThresholds) {
  write_file(config, "[Static]\nsvc = daemon\n");
  EXPECT_EQ(run({"user", "svc"}, "3").err, "");
  // Successful mappings appear from verbosity 4 on. Of the three lines the first two come from the
  // start, which tries the tag as user and as group, and the third from the command itself.
  EXPECT_EQ(run({"user", "svc"}, "4").err,
            "static_getpwnam: name 'svc' mapped to 'daemon'\n"
            "static_getgrnam: group 'svc' mapped to 'daemon'\n"
            "static_getpwnam: name 'svc' mapped to 'daemon'\n");
  write_file(config, "[Static]\nghost = kitbox-no-such-user\n");
  // Verbosity -1 silences the plug-in's failure lines, both from the start and from the lookup;
  // the tool's own error line does not depend on it.
  EXPECT_EQ(run({"user", "ghost"}, "-1").err, "xlator-static: user: No such file or directory\n");
}

TEST_F(Tool, PluginReportsConfigurationFaultsOnStderr) {
  write_file(config, "[Static]\nsvc = daemon\nnot an assignment\n");
  run_result r = run({"user", "svc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, ": config error at " + config + ":3: line not empty and not an assignment\n");
}

TEST_F(Tool, ConfigurationCommands) {
  // Section and tag are found whatever their case, while the messages below quote them as the
  // caller typed them.
  run_result r = run({"get", "STATIC", "SVC"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "daemon\n");
  r = run({"get", "Static", "absent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "xlator-static: get: absent is not set in [Static]\n");
  r = run({"get", "-s", "sub", "Static", "svc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "xlator-static: get: svc is not set in [Static \"sub\"]\n");
  EXPECT_EQ(run({"set", "Static", "svc", "bin"}).status, 0);
  EXPECT_EQ(run({"set", "-s", "Sub", "Other", "k", "a # b"}).status, 0);
  EXPECT_EQ(run({"set", "Static", "ghost", "x"}).status, 0);
  EXPECT_EQ(run({"unset", "Static", "ghost"}).status, 0);
  // The edits change lines in place: svc keeps its position, the tag that was set and then unset
  // leaves no trace, and the new section goes to the end after an empty line. The value with a #
  // is written in quotes, and `get` returns it without them.
  EXPECT_EQ(read_file(config),
            "[Static]\nalice@EXAMPLE = root\nsvc = bin\nsvc-group = " + account_named("daemon").group_name +
                "\nbinary = bin\n\n[Other \"Sub\"]\nk = \"a # b\"\n");
  r = run({"get", "-s", "sub", "other", "k"});
  EXPECT_EQ(r.out, "a # b\n");
  r = run({"dump"});
  EXPECT_EQ(r.status, 0);
  // Unlike the file, the dump is sorted by section and by tag, and prints section names in lower
  // case. Subsections, tags and values keep their case.
  EXPECT_EQ(r.out,
            "[other \"Sub\"]\n k = a # b\n\n[static]\n alice@EXAMPLE = root\n binary = bin\n svc = bin\n"
            " svc-group = " +
                account_named("daemon").group_name + "\n");
}

TEST_F(Tool, EditFailureIsStatusOne) {
  run_result r = run({"set", "Static", "t", "\"both\" and 'x'"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "xlator-static: conf_write: the value of \"t\" holds both quote characters and cannot be written\n");
}

// The editor touches nothing but regular files: a device or a FIFO given as the file (directly or
// through a link) is refused by name, is still what it was afterwards, and is never read from.
TEST_F(Tool, SetRefusesWhatIsNotARegularFile) {
  struct node {
    const char *name;
    std::function<int(const std::string &)> make;
  };
  const node nodes[] = {
      {"null", [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
      {"zero", [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)); }},
      {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }},
      {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0755); }},
  };
  for (const node &n : nodes) {
    std::string path = dir / n.name;
    // A node that cannot be made fails the test rather than skipping it, but the remaining kinds
    // are still tried.
    if (n.make(path) != 0) {
      ADD_FAILURE() << n.name << ": " << strerror(errno)
                    << (geteuid() != 0 ? " (device nodes need root)" : "");
      continue;
    }
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string link = dir / (std::string(n.name) + "-link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const std::string &given : {path, link}) {
      run_options options;
      // Opening a FIFO can block until someone opens its other end, and /dev/zero has no end to
      // read to, so a tool that did either would hang without a limit.
      options.timeout_seconds = 20;
      run_result r = run_program({XLATOR_STATIC, "-c", given, "set", "s", "t", "v"}, options);
      EXPECT_EQ(r.status, 1) << given << r.err;
      // The message names the path as given, so for the link it is the link's name and not the
      // target's.
      EXPECT_EQ(r.err, "xlator-static: conf_write: config file \"" + given + "\" is not a regular file\n");
      struct stat after {};
      // `stat` follows links, but here it is given the node itself; a tool that had replaced the
      // node by a regular file would show in the mode or the device number.
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode) << given;
      EXPECT_EQ(after.st_rdev, before.st_rdev) << given;
      EXPECT_EQ(run_program({XLATOR_STATIC, "-c", given, "unset", "s", "t"}, options).status, 1) << given;
    }
  }
}

// The file replaced by a link to a FIFO between the tool's look at it and its open (by someone who
// may write the directory) is never opened as a FIFO: a load reads the file it found, and an edit,
// which then finds the name no longer naming the file it locked, refuses what the name now names.
TEST_F(Tool, FileSwappedForAFifoBeforeItIsOpenedIsNotOpened) {
  struct command {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // PATH: the file
  };
  const command commands[] = {
      {{"set", "s", "t", "v"}, 1, "", "xlator-static: conf_write: config file \"PATH\" is not a regular file\n"},
      {{"get", "s", "t"}, 0, "old\n", ""},
  };
  const std::string path = dir / "swapped.conf", fifo = dir / "fifo", link = dir / "fifo-link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
  for (const command &c : commands) {
    write_file(path, "[s]\nt = old\n");
    // The link is made anew in each round, which works because the swap moves it onto `path` and
    // so frees its name.
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0) << strerror(errno);
    run_options options;
    options.timeout_seconds = 20;
    // The preloaded library does the swap inside the tool, told by the two variables which path to
    // watch and what to put there. An AddressSanitizer runtime refuses to start when another
    // library is loaded ahead of it, hence the extra option.
    options.env = {std::string("LD_PRELOAD=") + SWAP_PRELOAD, "KITBOX_SWAP_AT=" + path, "KITBOX_SWAP_WITH=" + link,
                   asan_options_with("verify_asan_link_order=0")};
    std::vector<std::string> argv = {XLATOR_STATIC, "-c", path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run_program(argv, options);
    std::string err = c.err;
    if (size_t at = err.find("PATH"); at != std::string::npos) err.replace(at, 4, path);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, err) << c.args[0];
    // `lstat` looks at the name itself. Without this check the `get` case would pass just as well
    // if no swap had taken place.
    struct stat now {};
    EXPECT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_TRUE(S_ISLNK(now.st_mode)) << c.args[0] << ": the swap did not happen";
    // Removes the link before the next round, whose `write_file` would otherwise follow it and
    // open the FIFO.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// An edit keeps what a replacement file would lose: the file's extended attributes (a label, an
// ACL) and its inode, so its other names see the edit too.
TEST_F(Tool, EditKeepsExtendedAttributesAndInode) {
  // The length 5 leaves out the terminating NUL, so the value read back compares equal to "label".
  // Not every file system takes user attributes, hence the skip.
  if (::setxattr(config.c_str(), "user.kitbox", "label", 5, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  struct stat before {};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);
  run_result r = run({"set", "Static", "svc", "bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(config).find("svc = bin\n"), std::string::npos);
  char value[16];
  ssize_t length = ::getxattr(config.c_str(), "user.kitbox", value, sizeof value);
  // When the attribute is gone the length is -1, and the error text stands in for the value so
  // that the failure message says why.
  EXPECT_EQ(length > 0 ? std::string(value, static_cast<size_t>(length)) : strerror(errno), "label");
  struct stat after {};
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // With -A names starting with a dot are listed too, so a leftover temporary or lock file in the
  // directory would show.
  EXPECT_EQ(run_program({"ls", "-A", dir.path()}).out, "nfs.conf\n");
}

TEST_F(Tool, UsageErrorsAreStatusTwo) {
  // Numbers are checked before any lookup: 4294967296 is 2^32, one more than a 32-bit id can hold,
  // and a MAX is refused both when negative and at 2147483647, the largest 32-bit int.
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"user"},
      {"user", "a", "b"},
      {"uid", "x"},
      {"uid", "-1"},
      {"uid", "4294967296"},
      {"groups", "krb5"},
      {"groups", "krb5", "a", "-3"},
      {"groups", "krb5", "a", "2147483647"},
      {"get", "s"},
      {"set", "s", "t"},
      {"dump", "extra"},
      {"get", "-s"},
  };
  for (const auto &args : cases) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage: xlator-static"), std::string::npos);
  }
  EXPECT_EQ(run_program({XLATOR_STATIC, "-v", "loud", "dump"}).status, 2);
  EXPECT_EQ(run_program({XLATOR_STATIC, "-x"}).status, 2);
}

TEST_F(Tool, UsageErrorsNameTheProgramBriefly) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x", "dump"}, "xlator-static: unknown option -x\n"},
      {{"--frobnicate", "dump"}, "xlator-static: unknown option --frobnicate\n"},
      {{"--help=yes"}, "xlator-static: unknown option --help=yes\n"},
      {{"-c"}, "xlator-static: option -c needs an argument\n"},
      {{"-v", "loud", "dump"}, "xlator-static: VERBOSITY must be a whole number\n"},
      {{}, "xlator-static: no COMMAND\n"},
  };
  for (const auto &[args, first_line] : cases) {
    std::vector<std::string> argv = {XLATOR_STATIC};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_program(argv);
    EXPECT_EQ(r.status, 2) << first_line;
    EXPECT_EQ(r.out, "");
    // Takes the text up to and including the first newline. Without a newline, `npos + 1` wraps to
    // 0 and the comparison is with an empty string, which fails as it should.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), first_line);
    EXPECT_NE(r.err.find("\nusage: xlator-static [OPTION]... COMMAND [ARGS]\n"), std::string::npos);
  }
}

TEST_F(Tool, HelpAndVersionGoToStandardOutput) {
  for (const char *option : {"-h", "--help"}) {
    run_result r = run_program({XLATOR_STATIC, option, "dump"});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.err, "");
    // `rfind` with position 0 can match at the start alone, so this asks whether the output begins
    // with the usage line. Help wins over the command that follows it, and stdout carries no dump
    // in front.
    EXPECT_EQ(r.out.rfind("usage: xlator-static [OPTION]... COMMAND [ARGS]\n", 0), 0u) << r.out;
    // What the default verbosity shows, and how to silence the plug-in.
    EXPECT_NE(r.out.find("default 0: failed mappings"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-1: none"), std::string::npos) << r.out;
  }
  run_result r = run_program({XLATOR_STATIC, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "xlator-static (kitbox) " PROJECT_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Tool, AMissingConfigurationFileIsNamed) {
  // Has to come before the warning is built and before the first `run`, as both take the path from
  // `config`.
  config = dir / "absent.conf";
  const std::string warning = "xlator-static: warning: configuration file " + config + " does not exist\n";
  run_result r = run({"dump"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, warning);
  r = run({"get", "Static", "svc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "xlator-static: get: svc is not set in [Static]\n" + warning);
  // The fixed line first, then what the tool knows.
  r = run({"user", "svc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "xlator-static: user: No such file or directory\n" + warning);
  r = run({"unset", "Static", "svc"});
  EXPECT_EQ(r.status, 0);
  // Removing a tag from a file that does not exist counts as done. The message of the edit takes
  // the place of the warning, which would say the same again.
  EXPECT_EQ(r.err, "xlator-static: conf_write: config file \"" + config + "\" not found, nothing to do\n");
}

// Runs the tool with a private /dev/log and tells whether a line arrived there: 0 none, 1 some,
// 77 when this machine cannot give the tool a private /dev.
int system_log_lines(const std::vector<std::string> &argv) {
  // The new mount namespace belongs to the child process, so the rest of the test program keeps
  // its own /dev.
  return in_child([&] {
    // Making all mounts private first keeps the tmpfs below from spreading to the host's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kitbox-dev", "/dev", "tmpfs", MS_NOSUID, nullptr) != 0)
      return 77;
    int log = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
    // syslog(3) sends its lines to the socket at this path, so it must be bound before the tool
    // starts.
    if (log < 0 || bind(log, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 77;
    run_program(argv);
    char line[1024];
    // A datagram waits in the socket's queue until it is read. Not blocking is needed because no
    // line at all is one of the expected results.
    return recv(log, line, sizeof line, MSG_DONTWAIT) > 0 ? 1 : 0;
  });
}

TEST_F(Tool, ConfigurationWarningsReachTheSystemLogOnlyWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  std::vector<std::string> argv = {XLATOR_STATIC, "-c", dir / "absent.conf", "unset", "Static", "svc"};
  // The quiet run goes first and also finds out whether a private /dev can be had. Unsetting a tag
  // in an absent file is used because it is sure to produce a message.
  const int quiet = system_log_lines(argv);
  if (quiet == 77) GTEST_SKIP() << "cannot mount a private /dev";
  EXPECT_EQ(quiet, 0);
  // Goes right behind the program name, since options have to precede the command.
  argv.insert(argv.begin() + 1, "--syslog");
  EXPECT_EQ(system_log_lines(argv), 1);
}

TEST_F(Tool, MissingPluginIsStatusOne) {
  run_result r = run_program({XLATOR_STATIC, "-c", config, "-p", dir / "none.so", "user", "svc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("xlator-static: cannot load " + (dir / "none.so")), std::string::npos) << r.err;
}

}  // namespace
