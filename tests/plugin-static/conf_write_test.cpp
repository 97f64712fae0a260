// The editor against exact file contents, its refusals, and how it replaces the file on disk:
// atomically with mode and owner kept, through symbolic links, in place where it must, and
// without losing any of several concurrent edits.
#include <cstring>
#include <gtest/gtest.h>
#include <pwd.h>
#include <functional>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "conf_fixture.h"

using conf_test::captured_stderr;
using kitbox::testing::as_nobody;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

// A null subsection means the plain section and a null value removes the tag, whereas an empty
// value writes "t = ". The section "#" addresses comment lines of the form "# tag: value" instead
// of assignments. "after" is the whole file, so bytes the edit should leave alone are compared
// too.
struct edit_case {
  const char *name;
  const char *before;
  const char *section;
  const char *subsection;
  const char *tag;
  const char *value;
  const char *after;
};

void PrintTo(const edit_case &c, std::ostream *out) { *out << c.name; }

class Editor : public ::testing::TestWithParam<edit_case> {
 protected:
  std::string file() const { return dir / "nfs.conf"; }
  temp_dir dir;
};

TEST_P(Editor, RewritesExactly) {
  const edit_case &c = GetParam();
  write_file(file(), c.before);
  int result = 1;
  captured_stderr([&] { result = conf_write(file().c_str(), c.section, c.subsection, c.tag, c.value); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(file()), c.after);
}

const edit_case edit_cases[] = {
    // A backslash before a carriage return does not continue a line, for the reader or the editor.
    {"ReplacesLineAndItsContinuations", "[s]\na = 1\nt = old \\\n  more\\\r\n end\nb = 2\n", "s", nullptr,
     "T", "new", "[s]\na = 1\nT = new\n end\nb = 2\n"},
    {"ReplacesCommentedAssignment", "[s]\n  # t = old\nb = 2\n", "s", nullptr, "t", "new",
     "[s]\nt = new\nb = 2\n"},
    {"InsertsBeforeTrailingCommentsAndBlanks", "[s]\na = 1\n\n# for u\n[u]\nx = 1\n", "s", nullptr, "t", "v",
     "[s]\na = 1\nt = v\n\n# for u\n[u]\nx = 1\n"},
    {"InsertsAfterHeaderOfEmptySection", "[s]\n[u]\n", "s", nullptr, "t", "v", "[s]\nt = v\n[u]\n"},
    {"AppendsMissingSection", "[u]\nx = 1\n", "s", nullptr, "t", "v", "[u]\nx = 1\n\n[s]\nt = v\n"},
    {"AppendsAfterBlankLastLine", "[u]\nx = 1\n\n", "s", nullptr, "t", "v", "[u]\nx = 1\n\n[s]\nt = v\n"},
    {"AppendsWithSubsection", "", "s", "Sub", "t", "v", "[s \"Sub\"]\nt = v\n"},
    {"TargetsOnlyMatchingSubsection", "[s]\nt = 1\n[S \"X\"]\nt = 2\n", "s", "x", "t", "3",
     "[s]\nt = 1\n[S \"X\"]\nt = 3\n"},
    {"PlainSectionIsNotASubsection", "[s \"x\"]\nt = 2\n", "s", nullptr, "t", "3",
     "[s \"x\"]\nt = 2\n\n[s]\nt = 3\n"},
    {"HeaderWithBlanksAndCase", "[ S ]\nt = 1\n", "s", nullptr, "t", "2", "[ S ]\nt = 2\n"},
    // The reader takes the quotes as part of the tag, so "t" is another tag than t.
    {"QuotedTagInFileIsAnotherTag", "[s]\n\"t\" = 1\n", "s", nullptr, "t", "2", "[s]\n\"t\" = 1\nt = 2\n"},
    // Continuation lines are part of the line they continue, as the reader sees them.
    {"InsertAfterTheWholeContinuedLine", "[s]\na = one \\\n\n[u]\n", "s", nullptr, "b", "v",
     "[s]\na = one \\\n\nb = v\n[u]\n"},
    {"ContinuedTextIsNotATag", "[s]\na = one \\\nt = 1\n", "s", nullptr, "t", "v",
     "[s]\na = one \\\nt = 1\nt = v\n"},
    {"ContinuedTextIsNotAHeader", "[u]\nx = 1 \\\n[s]\nt = 1\n", "s", nullptr, "t", "2",
     "[u]\nx = 1 \\\n[s]\nt = 1\n\n[s]\nt = 2\n"},
    {"ContinuedHeaderNames", "[s \\\n]\nt = 1\n", "s", nullptr, "t", "2", "[s \\\n]\nt = 2\n"},
    {"LineContinuedIntoTheEndIsEnded", "[s]\na = 1 \\\n", "s", nullptr, "t", "v", "[s]\na = 1 \\\n\nt = v\n"},
    {"OpenLastLineInABackslashIsEnded", "[s]\na = 1 \\", "s", nullptr, "t", "v", "[s]\na = 1 \\\n\nt = v\n"},
    {"ContinuedModifiedStampDroppedWhole", "# Modified: x \\\n y\n[s]\nt = 1\n", "s", nullptr, "t", "2",
     "[s]\nt = 2\n"},
    // Headers are found where the reader finds them.
    {"IndentedHeader", "  [s]\nt = 1\n", "s", nullptr, "t", "2", "  [s]\nt = 2\n"},
    {"BracketInsideSectionName", "[[s]\nt = 1\n", "s", nullptr, "t", "2", "[[s]\nt = 1\n\n[s]\nt = 2\n"},
    {"HeaderWithoutClosingQuoteIsThePlainSection", "[s \"x]\nt = 1\n", "s", nullptr, "t", "2",
     "[s \"x]\nt = 2\n"},
    {"IndentedTag", "[s]\n\t t = 1\n", "s", nullptr, "t", "2", "[s]\nt = 2\n"},
    // New and changed lines end as the file's lines end.
    {"CrlfReplace", "[s]\r\nt = 1\r\nu = 2\r\n", "s", nullptr, "t", "2", "[s]\r\nt = 2\r\nu = 2\r\n"},
    {"CrlfAppendSection", "[u]\r\nx = 1\r\n", "s", "x", "t", "v",
     "[u]\r\nx = 1\r\n\r\n[s \"x\"]\r\nt = v\r\n"},
    {"CrlfOpenLastLineIsEnded", "[s]\r\na = 1", "s", nullptr, "t", "v", "[s]\r\na = 1\r\nt = v\r\n"},
    {"CrlfLineFeedInValueContinuesWithABareLineFeed", "[s]\r\n", "s", nullptr, "t", "a\nb",
     "[s]\r\nt = a\\\nb\r\n"},
    // The line end is that of the first line kept, not of a "Modified" stamp that is dropped, nor of
    // a continued line's first part.
    {"CrlfAfterADroppedStamp", "# Modified: x\n[s]\r\na = 1\r\n", "s", nullptr, "t", "v",
     "[s]\r\na = 1\r\nt = v\r\n"},
    {"LfAfterADroppedCrlfStamp", "# Modified: x\r\n[s]\na = 1\n", "s", nullptr, "t", "v",
     "[s]\na = 1\nt = v\n"},
    {"CrlfAfterAContinuedFirstLine", "# a \\\n b\r\n[s]\r\n", "s", nullptr, "t", "v",
     "# a \\\n b\r\n[s]\r\nt = v\r\n"},
    {"CrlfComment", "[s]\r\n", "#", nullptr, "owner", "me", "[s]\r\n\r\n# owner: me\r\n"},
    {"EveryAssignmentInEveryTargetSection", "[s]\nt = 1\nt = 2\n[u]\nt = 0\n[s]\nt = 3\n", "s", nullptr, "t",
     "9", "[s]\nt = 9\nt = 9\n[u]\nt = 0\n[s]\nt = 9\n"},
    {"RemovesTag", "[s]\na = 1\nt = 2 \\\n 3\nb = 4\n", "s", nullptr, "t", nullptr, "[s]\na = 1\nb = 4\n"},
    {"RemovesCommentedAssignment", "[s]\n#t = 2\n", "s", nullptr, "t", nullptr, "[s]\n"},
    {"RemovingAbsentTagDropsModifiedStamps", "# Modified: yesterday\n[s]\n  #MODIFIED :x\na = 1\n", "s",
     nullptr, "t", nullptr, "[s]\na = 1\n"},
    {"BlankEdgedValueInDoubleQuotes", "[s]\n", "s", nullptr, "t", " v", "[s]\nt = \" v\"\n"},
    {"CommentSignsQuoted", "[s]\n", "s", nullptr, "t", "a#b;c", "[s]\nt = \"a#b;c\"\n"},
    {"DoubleQuoteInsideUsesSingleQuotes", "[s]\n", "s", nullptr, "t", "say \"hi\"; ok",
     "[s]\nt = 'say \"hi\"; ok'\n"},
    {"LeadingQuoteIsQuoted", "[s]\n", "s", nullptr, "t", "'q'", "[s]\nt = \"'q'\"\n"},
    {"TrailingBackslashIsQuoted", "[s]\n", "s", nullptr, "t", "C:\\", "[s]\nt = \"C:\\\"\n"},
    {"LineFeedBecomesContinuation", "[s]\n", "s", nullptr, "t", "a\nb", "[s]\nt = a\\\nb\n"},
    {"EmptyValue", "[s]\n", "s", nullptr, "t", "", "[s]\nt = \n"},
    {"UnterminatedLastLineIsEndedBeforeInsert", "[s]\na = 1", "s", nullptr, "t", "v", "[s]\na = 1\nt = v\n"},
    {"UnterminatedLastLineIsEndedBeforeAppend", "[u]\nx = 1", "s", nullptr, "t", "v",
     "[u]\nx = 1\n\n[s]\nt = v\n"},
    {"UnterminatedLastLineKeptWhenNothingFollows", "[s]\nt = 1\n[u]\nx = 1", "s", nullptr, "t", "2",
     "[s]\nt = 2\n[u]\nx = 1"},
    {"MalformedHeaderIsNotTarget", "[s\nt = 1\n", "s", nullptr, "t", "v", "[s\nt = 1\n\n[s]\nt = v\n"},
    {"CommentTagReplacedEverywhere", "# Owner: x\n[s]\n#  OWNER : y\n", "#", nullptr, "owner", "z",
     "# owner: z\n[s]\n# owner: z\n"},
    {"CommentTagAppendedAfterBlank", "[s]\na = 1\n", "#", nullptr, "Owner", "me",
     "[s]\na = 1\n\n# Owner: me\n"},
    {"CommentTagAppendedAfterComment", "[s]\n# c\n", "#", nullptr, "Owner", "me", "[s]\n# c\n# Owner: me\n"},
    {"CommentWithoutTag", "[s]\n", "#", nullptr, "", "note", "[s]\n\n# note\n"},
    {"CommentTagRemoved", "# Owner: x\n[s]\n# owner: y\n", "#", nullptr, "owner", nullptr, "[s]\n"},
    // A comment tag written over several lines is replaced whole: no line of it stays live.
    {"ContinuedCommentTagReplacedWhole", "[s]\n# note: x\\\nmode = 0\n", "#", nullptr, "note", "y",
     "[s]\n# note: y\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Editor, ::testing::ValuesIn(edit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class WriteFile : public ::testing::Test {
 protected:
  std::string file() const { return dir / "nfs.conf"; }
  // Edits a tag in a plain section or, with "#", a comment tag. The result starts at -1, which
  // differs from the 0 and 1 the tests expect. The log string is overwritten, so it holds the
  // lines of the latest call alone.
  int edit(const char *section, const char *tag, const char *value, std::string *log = nullptr) {
    int result = -1;
    std::string text =
        captured_stderr([&] { result = conf_write(file().c_str(), section, nullptr, tag, value); });
    if (log != nullptr) *log = text;
    return result;
  }
  temp_dir dir;
};

TEST_F(WriteFile, ValuesReadBackAsWritten) {
  const char *values[] = {"plain",      " lead",    "trail ",        "a # b", "x;y",
                          "\"quoted\"", "'single'", "mixed \"a\" #", "C:\\",  "tab\tinside"};
  for (const char *value : values) {
    ASSERT_EQ(edit("s", "t", value), 0) << value;
    conf_setup(file().c_str());
    EXPECT_EQ(conf_test::lookup("s", nullptr, "t"), value);
  }
  conf_free_all();
}

TEST_F(WriteFile, RefusesWhatCannotReadBackAndLeavesFile) {
  write_file(file(), "[s]\nt = 1\n");
  std::string log;
  EXPECT_EQ(edit("s", "t", "\"both\" and 'x'", &log), 1);
  EXPECT_EQ(log, ": conf_write: the value of \"t\" holds both quote characters and cannot be written\n");
  for (auto [section, tag] :
       {std::pair{"s", "a=b"}, {"s", "include"}, {"s", "#t"}, {"s", ""}, {"a]b", "t"}}) {
    EXPECT_EQ(edit(section, tag, "v", &log), 1) << section << " " << tag;
    EXPECT_NE(log.find("cannot be written as it would not read back"), std::string::npos) << log;
  }
  EXPECT_EQ(read_file(file()), "[s]\nt = 1\n");
  unlink(file().c_str());
  EXPECT_EQ(edit("s", "a=b", "v", &log), 1);
  EXPECT_EQ(log.find("not found"), std::string::npos) << log;
  struct stat info {};
  EXPECT_NE(stat(file().c_str(), &info), 0);
}

// Names the reader would put somewhere else (a subsection cut at ']', a trimmed section, a header
// inside the name, a quoted tag) and comment tags the editor could not find again are refused with
// status 1 before the file is touched; without the refusal each set would add another copy.
TEST_F(WriteFile, RefusesNamesThatWouldReadBackElsewhere) {
  const std::string original = "[s]\nt = 1\n";
  write_file(file(), original);
  struct refused {
    const char *section, *subsection, *tag, *value, *message;
  };
  const char *name_message = "cannot be written as it would not read back";
  const refused cases[] = {
      {"s", "a]b", "t", "v", name_message},       {"s ", nullptr, "t", "v", name_message},
      {"s\t", nullptr, "t", "v", name_message},   {"[s", nullptr, "t", "v", name_message},
      {"s", nullptr, "\"t", "v", name_message},   {"#", nullptr, "a:b", "v", name_message},
      {"#", nullptr, " note", "v", name_message}, {"#", nullptr, "note", "C:\\", "ends in a backslash"},
  };
  for (const refused &c : cases) {
    int result = -1;
    std::string log = captured_stderr(
        [&] { result = conf_write(file().c_str(), c.section, c.subsection, c.tag, c.value); });
    EXPECT_EQ(result, 1) << c.section << " " << c.tag;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(read_file(file()), original) << c.section << " " << c.tag;
  }
}

// An edit the reader would not see is not made: the file stays byte for byte as it was and the
// message says why, naming the line that hides the binding (in the file as it is, "Modified"
// stamps counted) or where the reader stops; includes count as the reader reads them.
TEST_F(WriteFile, RefusesAnEditTheReaderWouldNotSee) {
  using namespace std::string_literals;
  write_file(dir / "later.conf", "t = late\n");
  struct unseen {
    std::string before;
    const char *subsection;
    const char *value;
    std::string message;  // "%s" stands for the file
  };
  const unseen cases[] = {
      {"[s \"x\"]\nt = 1\n[s]\nt = 2\n", "x", "NEW",
       "conf_write: t in [s \"x\"] not set: the assignment at %s:4 would hide it"},
      {"# Modified: a\n[s \"x\"]\nt = 1\n[s \"x]\nt = 2\n", "x", "NEW",
       "conf_write: warning: malformed sub-section name\n: conf_write: t in [s \"x\"] not set: the "
       "assignment at "
       "%s:5 would hide it"},
      {"[s]\nu = 1\0\nt = 2\n"s, nullptr, "3",
       "conf_write: t in [s] not set: the reader stops at the NUL byte at %s:2"},
      {"[s]\nt = 1\ninclude = later.conf\n", nullptr, "3",
       "conf_write: t in [s] not set: the reader would take \"late\" from " + (dir / "later.conf") + ":1"},
      {"[s]\nt = 1\ninclude = later.conf\n", nullptr, nullptr,
       "conf_write: t in [s] not removed: the reader would still take \"late\" from " + (dir / "later.conf") +
           ":1"},
  };
  for (const unseen &c : cases) {
    write_file(file(), c.before);
    int result = -1;
    std::string log =
        captured_stderr([&] { result = conf_write(file().c_str(), "s", c.subsection, "t", c.value); });
    std::string expected = c.message;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, file());
    EXPECT_EQ(result, 1) << c.before;
    EXPECT_EQ(log, ": " + expected + "\n");
    EXPECT_EQ(read_file(file()), c.before);
  }
}

// A value with a line end in a comment stays comment: no live assignment appears, and the next set
// of the comment tag replaces all of it.
TEST_F(WriteFile, CommentWithALineEndStaysComment) {
  write_file(file(), "[s]\nt = 1\n");
  ASSERT_EQ(edit("#", "note", "x\nmode = 0"), 0);
  conf_setup(file().c_str());
  EXPECT_EQ(conf_test::report(), "[s]\n t = 1\n");
  ASSERT_EQ(edit("#", "note", "y"), 0);
  EXPECT_EQ(read_file(file()), "[s]\nt = 1\n\n# note: y\n");
  conf_free_all();
}

TEST_F(WriteFile, MissingArguments) {
  std::string log;
  int result = 0;
  log = captured_stderr([&] { result = conf_write(nullptr, "s", nullptr, "t", "v"); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log, ": conf_write: no filename supplied\n");
  log = captured_stderr([&] { result = conf_write(file().c_str(), "s", nullptr, nullptr, "v"); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log, ": conf_write: section or tag name missing\n");
}

TEST_F(WriteFile, MissingFileIsCreatedOrLeftMissing) {
  std::string log;
  EXPECT_EQ(edit("s", "t", nullptr, &log), 0);
  EXPECT_EQ(log, ": conf_write: config file \"" + file() + "\" not found, nothing to do\n");
  struct stat info {};
  EXPECT_NE(stat(file().c_str(), &info), 0);
  mode_t old_mask = umask(027);
  EXPECT_EQ(edit("s", "t", "v", &log), 0);
  umask(old_mask);
  EXPECT_EQ(log, ": conf_write: config file \"" + file() + "\" not found, creating.\n");
  EXPECT_EQ(read_file(file()), "[s]\nt = v\n");
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(edit("#", "owner", "me"), 0);
  EXPECT_EQ(read_file(file()), "[s]\nt = v\n\n# owner: me\n");
}

TEST_F(WriteFile, DanglingLinkIsNotFollowedIntoCreation) {
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), file().c_str()), 0);
  std::string log;
  EXPECT_EQ(edit("s", "t", "v", &log), 1);
  EXPECT_NE(log.find("conf_write: Error creating config file \"" + file() + "\"."), std::string::npos) << log;
}

TEST_F(WriteFile, AtomicReplaceKeepsModeAndOwner) {
  passwd *daemon_user = getpwnam("daemon");
  passwd *bin_user = getpwnam("bin");
  if (daemon_user == nullptr || bin_user == nullptr || geteuid() != 0)
    GTEST_SKIP() << "needs root and the users daemon and bin";
  write_file(file(), "[s]\nt = 1\n", 0640);
  ASSERT_EQ(chown(file().c_str(), daemon_user->pw_uid, bin_user->pw_gid), 0);
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  EXPECT_EQ(edit("s", "t", "2"), 0);
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, daemon_user->pw_uid);
  EXPECT_EQ(after.st_gid, bin_user->pw_gid);
  EXPECT_EQ(read_file(file()), "[s]\nt = 2\n");
  EXPECT_EQ(kitbox::testing::run_program({"ls", "-A", dir.path()}).out, "nfs.conf\n");
}

TEST_F(WriteFile, SymbolicLinkStaysALink) {
  write_file(dir / "real.conf", "[s]\nt = 1\n");
  ASSERT_EQ(symlink("real.conf", file().c_str()), 0);
  EXPECT_EQ(edit("s", "t", "2"), 0);
  struct stat link_info {};
  ASSERT_EQ(lstat(file().c_str(), &link_info), 0);
  EXPECT_TRUE(S_ISLNK(link_info.st_mode));
  EXPECT_EQ(read_file(dir / "real.conf"), "[s]\nt = 2\n");
}

TEST_F(WriteFile, HardLinkedFileIsRewrittenInPlace) {
  write_file(file(), "[s]\nt = 1\n");
  ASSERT_EQ(link(file().c_str(), (dir / "other").c_str()), 0);
  EXPECT_EQ(edit("s", "t", "2"), 0);
  EXPECT_EQ(read_file(dir / "other"), "[s]\nt = 2\n");
}

// Runs fn as uid 65534 in a directory it may or may not write; 0 when fn returned true.
int as_nobody_in(const temp_dir &dir, mode_t dir_mode, const std::function<bool()> &fn) {
  // The mode is set before the switch of user, while the process still has the right to change it.
  // With 0755 the other user cannot create files in the directory; with 0777 it can.
  chmod(dir.path().c_str(), dir_mode);
  return as_nobody([&] { return fn() ? 0 : 1; });
}

TEST_F(WriteFile, UnwritableDirectoryFallsBackToRewriteInPlace) {
  write_file(file(), "[s]\nt = 1\n", 0644);
  ASSERT_EQ(chown(file().c_str(), kitbox::testing::nobody_uid, kitbox::testing::nobody_gid), 0);
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  EXPECT_EQ(as_nobody_in(dir, 0755, [&] { return edit("s", "t", "2") == 0; }), 0);
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file()), "[s]\nt = 2\n");
}

TEST_F(WriteFile, OwnerThatCannotBeKeptFallsBackToRewriteInPlace) {
  write_file(file(), "[s]\nt = 1\n", 0666);
  EXPECT_EQ(as_nobody_in(dir, 0777, [&] { return edit("s", "t", "2") == 0; }), 0);
  struct stat after {};
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(read_file(file()), "[s]\nt = 2\n");
  EXPECT_EQ(kitbox::testing::run_program({"ls", "-A", dir.path()}).out, "nfs.conf\n");
}

TEST_F(WriteFile, FileThatCannotBeOpenedIsAnErrorNotAbsent) {
  write_file(file(), "[s]\nt = 1\n", 0644);
  EXPECT_EQ(as_nobody_in(dir, 0777,
                         [&] {
                           std::string log;
                           bool unset_failed = edit("s", "t", nullptr, &log) == 1;
                           return unset_failed &&
                                  log == ": conf_write: cannot open config file \"" + file() +
                                             "\": Permission denied\n" &&
                                  edit("s", "t", "2") == 1;
                         }),
            0);
  EXPECT_EQ(read_file(file()), "[s]\nt = 1\n");
}

TEST_F(WriteFile, ConcurrentEditsAreAllKept) {
  write_file(file(), "[s]\n");
  constexpr int writers = 6, edits = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int e = 0; e < edits; ++e) {
        std::string tag = "w" + std::to_string(w) + "e" + std::to_string(e);
        if (conf_write(file().c_str(), "s", nullptr, tag.c_str(), "1") != 0) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  conf_setup(file().c_str());
  conf_list *tags = conf_get_tags("s", nullptr);
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->count, static_cast<size_t>(writers * edits));
  conf_free_list(tags);
  for (int w = 0; w < writers; ++w)
    for (int e = 0; e < edits; ++e)
      EXPECT_EQ(conf_test::lookup("s", nullptr, ("w" + std::to_string(w) + "e" + std::to_string(e)).c_str()),
                "1");
  conf_free_all();
}

TEST_F(WriteFile, FailedWriteLeavesTheOriginalWhole) {
  std::string original = "[s]\nt = 1\n" + std::string(100, '#') + "\n";
  write_file(file(), original);
  int status = kitbox::testing::in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string log;
    int result = edit("s", "t", std::string(300, 'v').c_str(), &log);
    return result == 1 && log.find("Error writing to config file: File too large") != std::string::npos ? 0
                                                                                                        : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file()), original);
  EXPECT_EQ(kitbox::testing::run_program({"ls", "-A", dir.path()}).out, "nfs.conf\n");
}

// A reader waits for a writer's exclusive lock and then sees the finished text.
TEST_F(WriteFile, ReaderWaitsForTheWritersLock) {
  write_file(file(), "[s]\nt = old\n");
  int fd = open(file().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(fd);  // the inherited descriptor shares the parent's lock
    char *text = conf_readfile(file().c_str());
    _exit(text != nullptr && std::string(text) == "[s]\nt = new\n" ? 0 : 1);
  }
  usleep(100 * 1000);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  const char text[] = "[s]\nt = new\n";
  ASSERT_EQ(pwrite(fd, text, sizeof text - 1, 0), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ConfEdit, EditsABuffer) {
  char *out = nullptr;
  size_t length = 0;
  const char text[] = "[s]\nt = 1\n";
  ASSERT_EQ(conf_edit(text, sizeof text - 1, "s", nullptr, "t", "2", &out, &length), 0);
  EXPECT_EQ(std::string(out, length), "[s]\nt = 2\n");
  free(out);
}

}  // namespace
