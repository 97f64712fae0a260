// The four invocation forms, operand errors, validation order, and leading-directory creation.
#include <gtest/gtest.h>
#include <vector>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Directory announcements carry the program name as it was invoked.
const std::string announce = std::string(INSTALL_PROGRAM) + ": ";

struct usage_case {
  const char *name;
  std::vector<std::string> args;
  std::string message;  // after "install: "; empty for getopt's own diagnostics
};

// Holds no state; each case builds its own directory in the test body, so cases can run in any
// order or alone.
class UsageErrors : public testing::TestWithParam<usage_case> {};

TEST_P(UsageErrors, PrintMessageThenHintAndFail) {
  temp_dir dir;
  // All three names used as file operands exist, so a case can fail only for its options or its
  // operand count, not for a file that cannot be found.
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  write_file(dir / "c", "c");
  const usage_case &c = GetParam();
  run_result result = run_install(c.args, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The wording of getopt's line belongs to the C library, so for those cases only the hint at the
  // end is compared. In the other cases the whole of standard error must match, which also rules
  // out extra lines.
  if (c.message.empty())
    EXPECT_TRUE(result.err.ends_with(usage_hint())) << result.err;
  else
    EXPECT_EQ(result.err, prefix + c.message + "\n" + usage_hint());
}

// The name field becomes part of the test name, so it must be unique in the list and hold only
// letters, digits and underscores. With -T the limit is two operands even in directory mode: of x,
// y and z, the third is reported.
INSTANTIATE_TEST_SUITE_P(
    Operands, UsageErrors,
    testing::Values(usage_case{"none", {}, "missing file operand"},
                    usage_case{"one", {"a"}, "missing destination file operand after 'a'"},
                    usage_case{"target_without_sources", {"-t", "."}, "missing file operand"},
                    usage_case{"directory_mode_without_operands", {"-d"}, "missing file operand"},
                    usage_case{"no_target_three_operands", {"-T", "a", "b", "c"}, "extra operand 'c'"},
                    usage_case{"directory_mode_no_target", {"-d", "-T", "x", "y", "z"}, "extra operand 'z'"},
                    usage_case{"compare_and_strip",
                               {"-C", "-s", "a", "b"},
                               "options --compare (-C) and --strip are mutually exclusive"},
                    usage_case{"compare_strip_program",
                               {"-C", "-s", "--strip-program=true", "a", "b"},
                               "options --compare (-C) and --strip are mutually exclusive"},
                    usage_case{"unknown_option", {"--no-such-option", "a", "b"}, ""},
                    usage_case{"missing_argument", {"a", "b", "-m"}, ""}),
    [](const auto &info) { return info.param.name; });

struct fatal_case {
  const char *name;
  std::vector<std::string> args;
  std::string message;
};

// Kept apart from UsageErrors because these failures print their message without the usage hint.
class FatalErrors : public testing::TestWithParam<fatal_case> {};

TEST_P(FatalErrors, PrintOneLineAndInstallNothing) {
  temp_dir dir;
  // The regular file c stands for a last operand that is not a directory. Nothing creates out, so
  // it can serve both as a fresh destination and as a missing target.
  write_file(dir / "a", "a");
  write_file(dir / "c", "c");
  const fatal_case &c = GetParam();
  run_result result = run_install(c.args, dir.path());
  EXPECT_EQ(result.status, 1);
  // Comparing the whole text proves that neither a usage hint nor a second diagnostic follows the
  // message.
  EXPECT_EQ(result.err, prefix + c.message + "\n");
  // The cases that name something to be created call it out or x, so these two checks show that
  // validation ended the run before any work on the destination.
  EXPECT_FALSE(exists(dir / "out"));
  EXPECT_FALSE(exists(dir / "x"));
}

// The user and group cases need a machine that has no account or group under the names given here.
INSTANTIATE_TEST_SUITE_P(
    Validation, FatalErrors,
    testing::Values(
        fatal_case{"strip_in_directory_mode",
                   {"-d", "-s", "x"},
                   "the strip option may not be used when installing a directory"},
        fatal_case{"target_in_directory_mode",
                   {"-d", "-t", ".", "x"},
                   "target directory not allowed when installing a directory"},
        fatal_case{"two_targets", {"-t", ".", "-t", ".", "a"}, "multiple target directories specified"},
        fatal_case{"target_and_no_target",
                   {"-T", "-t", ".", "a", "out"},
                   "cannot combine --target-directory (-t) and --no-target-directory (-T)"},
        fatal_case{"missing_target_directory",
                   {"-t", "missing", "a"},
                   "failed to access 'missing': No such file or directory"},
        fatal_case{"last_operand_not_a_directory", {"a", "a", "c"}, "target 'c': Not a directory"},
        fatal_case{"last_operand_missing", {"a", "a", "out"}, "target 'out': No such file or directory"},
        fatal_case{"invalid_mode", {"-m", "u=rwz", "a", "out"}, "invalid mode 'u=rwz'"},
        fatal_case{
            "invalid_user", {"-o", "no-such-user-here", "a", "out"}, "invalid user 'no-such-user-here'"},
        fatal_case{
            "invalid_group", {"-g", "no-such-group-here", "a", "out"}, "invalid group 'no-such-group-here'"}),
    [](const auto &info) { return info.param.name; });

// Two faults at once: the check that comes first in the validation order speaks, alone.
TEST(ValidationOrder, EarlierCheckWins) {
  struct order_case {
    std::vector<std::string> args;
    std::string first_line;  // the whole first line of standard error, after "install: "
  };
  // The rows link into a chain: strip with -d, then the backup type, the operand count, -t with
  // -T, the mode, -C with -s, the user and last the group. A last operand that is not a directory
  // is also reported before a bad mode. A new check needs a row that pairs it with its neighbour.
  const order_case cases[] = {
      {{"-d", "-s", "--backup=bogus", "x"}, "the strip option may not be used when installing a directory"},
      {{"--backup=bogus"}, "invalid argument 'bogus' for 'backup type'"},
      {{"-T", "-t", "."}, "missing file operand"},
      {{"-T", "-t", ".", "-m", "u=rwz", "a", "out"},
       "cannot combine --target-directory (-t) and --no-target-directory (-T)"},
      {{"-m", "u=rwz", "a", "a", "c"}, "target 'c': Not a directory"},
      {{"-m", "u=rwz", "-C", "-s", "-o", "no-such-user-here", "a", "out"}, "invalid mode 'u=rwz'"},
      {{"-C", "-s", "-o", "no-such-user-here", "a", "out"},
       "options --compare (-C) and --strip are mutually exclusive"},
      {{"-o", "no-such-user-here", "-g", "no-such-group-here", "a", "out"},
       "invalid user 'no-such-user-here'"},
  };
  temp_dir dir;
  write_file(dir / "a", "a");
  write_file(dir / "c", "c");
  for (const order_case &c : cases) {
    run_result result = run_install(c.args, dir.path());
    EXPECT_EQ(result.status, 1) << c.first_line;
    // Only the first line is compared, because some of these errors are followed by the usage
    // hint. If there is no newline at all, npos + 1 wraps to 0, the substring is empty and the
    // comparison fails as it should.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), prefix + c.first_line + "\n");
    EXPECT_FALSE(exists(dir / "out"));
  }
}

TEST(InvocationForms, FileToFileCreatesTheNamedFile) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  run_result result = run_install({"a", "b"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "b"), "alpha");
  // No -m was given, so this is the default mode of an installed file.
  EXPECT_EQ(permissions_of(dir / "b"), 0755u);
}

// The same two operands as in the file-to-file form mean something else once b is a directory: the
// file goes inside it under the last component of the source, as b/a.
TEST(InvocationForms, ExistingDirectoryAsLastOperandReceivesTheFile) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  run_result result = run_install({"a", "b"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "b/a"), "alpha");
}

// With -T the directory d is the destination itself and not a place to put a into, so the run
// would have to replace a directory by a file and must refuse.
TEST(InvocationForms, NoTargetDirectoryRefusesToReplaceADirectory) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  run_result result = run_install({"-T", "a", "d"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(prefix) + "cannot overwrite directory 'd' with non-directory 'a'\n");
}

TEST(InvocationForms, SeveralSourcesIntoTargetDirectory) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  write_file(dir / "b", "beta");
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  // Both spellings run in the same directory, so the second pass finds t/a and t/b from the first.
  // Replacing them is allowed, since the refusal to overwrite a just-created file concerns files
  // made in the same run.
  for (const auto &args : std::vector<std::vector<std::string>>{{"a", "b", "t"}, {"-t", "t", "a", "b"}}) {
    run_result result = run_install(args, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "t/a"), "alpha");
    EXPECT_EQ(read_file(dir / "t/b"), "beta");
  }
}

TEST(InvocationForms, OneFailingSourceDoesNotStopTheOthers) {
  temp_dir dir;
  write_file(dir / "b", "beta");
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  // The missing source comes first on purpose: b can arrive only if the loop over the sources goes
  // on after a failure. The failure still shows in the exit status.
  run_result result = run_install({"-t", "t", "missing", "b"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(prefix) + "cannot stat 'missing': No such file or directory\n");
  EXPECT_EQ(read_file(dir / "t/b"), "beta");
}

// Both f and x/f would be installed as t/f. Without the refusal the second would silently replace
// the first within one run, and the different contents tell which of them was kept.
TEST(InvocationForms, SameLastComponentTwiceIsRefusedTheSecondTime) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  write_file(dir / "f", "first");
  write_file(dir / "x/f", "second");
  run_result result = run_install({"-t", "t", "f", "x/f"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(prefix) + "will not overwrite just-created 't/f' with 'x/f'\n");
  EXPECT_EQ(read_file(dir / "t/f"), "first");
}

TEST(LeadingDirectories, CreatedForFileToFileWithAnnouncements) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  run_result result = run_install({"-D", "-v", "a", "x/y/z"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Parents are announced from the outermost inwards, and z is not among them because it is the
  // file. Only the directory lines carry the program name; the copy line has no prefix.
  EXPECT_EQ(result.out, announce + "creating directory 'x'\n" + announce + "creating directory 'x/y'\n" +
                            "'a' -> 'x/y/z'\n");
  EXPECT_EQ(read_file(dir / "x/y/z"), "alpha");
}

TEST(LeadingDirectories, MissingTargetDirectoryCreatedOnceForAllSources) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  write_file(dir / "b", "beta");
  run_result result = run_install({"-D", "-v", "-t", "p/q", "a", "b"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Two sources go into p/q, yet each directory is announced once, and both announcements come
  // before the first copy.
  EXPECT_EQ(result.out, announce + "creating directory 'p'\n" + announce + "creating directory 'p/q'\n" +
                            "'a' -> 'p/q/a'\n'b' -> 'p/q/b'\n");
  EXPECT_EQ(read_file(dir / "p/q/a"), "alpha");
  EXPECT_EQ(read_file(dir / "p/q/b"), "beta");
}

TEST(LeadingDirectories, AFileInTheWayStopsBeforeAnythingIsInstalled) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  write_file(dir / "f", "");
  // The regular file f blocks the creation of f/x. The message names the whole destination f/x/y,
  // not the component at which the creation failed.
  run_result file_form = run_install({"-D", "a", "f/x/y"}, dir.path());
  EXPECT_EQ(file_form.status, 1);
  EXPECT_EQ(file_form.err, std::string(prefix) + "cannot create directory 'f/x/y': Not a directory\n");
  // Only a missing -t directory may be left to -D; another error is fatal at once.
  run_result target_form = run_install({"-D", "-t", "f/sub", "a"}, dir.path());
  // Looking up f/sub fails with ENOTDIR because f is a regular file, whereas a directory that is
  // merely absent gives ENOENT.
  EXPECT_EQ(target_form.status, 1);
  EXPECT_EQ(target_form.err, std::string(prefix) + "failed to access 'f/sub': Not a directory\n");
}

TEST(DirectoryMode, CreatesParentsAndAnnouncesEach) {
  temp_dir dir;
  run_result result = run_install({"-d", "-v", "p/q/r", "s"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // In directory mode the last component is a directory too, so r is created and announced like
  // its parents, and the operands are handled in the order given.
  EXPECT_EQ(result.out, announce + "creating directory 'p'\n" + announce + "creating directory 'p/q'\n" +
                            announce + "creating directory 'p/q/r'\n" + announce +
                            "creating directory 's'\n");
  EXPECT_TRUE(S_ISDIR(status_of(dir / "p/q/r").st_mode));
  EXPECT_EQ(permissions_of(dir / "p/q/r"), 0755u);
  EXPECT_TRUE(S_ISDIR(status_of(dir / "s").st_mode));
}

TEST(DirectoryMode, MixedRelativeAndAbsoluteOperandsAllCreated) {
  temp_dir dir;
  // Absolute operands stand between relative ones to show that handling one does not change where
  // the next is resolved: two/c must still end up under the directory the program was started in.
  run_result result = run_install({"-d", "one/a", dir / "abs/b", "two/c", dir / "abs/d"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char *name : {"one/a", "abs/b", "two/c", "abs/d"})
    EXPECT_TRUE(S_ISDIR(status_of(dir / name).st_mode)) << name;
}

// An operand that exists as a regular file is an error, not something to replace. It sets the exit
// status, but g after it is still made.
TEST(DirectoryMode, ExistingFileOperandFailsButOthersAreMade) {
  temp_dir dir;
  write_file(dir / "f", "");
  run_result result = run_install({"-d", "f", "g"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot create directory"), std::string::npos) << result.err;
  EXPECT_TRUE(S_ISDIR(status_of(dir / "g").st_mode));
}

TEST(Verbosity, DebugAlsoTellsHowTheDataWasCopied) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  run_result verbose = run_install({"-c", "-v", "a", "b"}, dir.path());
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, "'a' -> 'b'\n");
  // This run finds the b that the first one installed, which is why its output begins with the
  // removal. A fresh destination would not give that line.
  run_result debug = run_install({"--debug", "a", "b"}, dir.path());
  ASSERT_EQ(debug.status, 0) << debug.err;
  // Only the beginning is compared, because the details after "copy offload: " can depend on the
  // kernel and the file system.
  EXPECT_TRUE(debug.out.starts_with("removed 'b'\n'a' -> 'b'\ncopy offload: ")) << debug.out;
}

TEST(SecurityContext, OptionsAreAcceptedWithWarnings) {
  temp_dir dir;
  write_file(dir / "a", "alpha");
  struct expectation {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected warnings assume a kernel without SELinux. There -Z and a bare --context stay
  // silent, a context given by value or --preserve-context warns, and none of them changes the
  // exit status.
  for (const expectation &e : std::vector<expectation>{
           {{"-Z", "a", "b"}, ""},
           {{"--context", "a", "b"}, ""},
           {{"--context=ctx", "a", "b"},
            "install: warning: ignoring --context; it requires an SELinux-enabled kernel\n"},
           {{"--preserve-context", "a", "b"},
            "install: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"},
       }) {
    run_result result = run_install(e.args, dir.path());
    EXPECT_EQ(result.status, 0) << e.args[0];
    EXPECT_EQ(result.err, e.err) << e.args[0];
  }
  EXPECT_EQ(read_file(dir / "b"), "alpha");
}

}  // namespace
