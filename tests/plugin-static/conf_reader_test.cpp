// The reader against real files: line syntax, sections, includes, drop-in directories, the "/usr"
// variant of the system file, "$" values, and the diagnostics each fault gives.
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "conf_fixture.h"

using conf_test::captured_stderr;
using conf_test::lookup;
using conf_test::report;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

// Loads real files through conf_setup and checks the dump, lookups and diagnostics that result.
// The fixture gives each test a scratch directory whose main file is nfs.conf; load writes that
// file and returns what the library printed, and load_existing reads it as it stands. Two tables
// feed parameterised suites, one comparing dumps and one comparing warnings. Tests that could
// block or need an ordinary user run in a child process and answer through its status.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_free_all();
    log_set_mask(log_kind_all_debug, 0);
    log_toggle(SIGUSR2);
  }
  void TearDown() override {
    // The root is kept by the library, not the fixture, so it has to be undone here or the next
    // test would inherit it.
    conf_set_system_root("");
    conf_free_all();
  }
  // Loads text as the main file "nfs.conf" of the scratch directory; returns the diagnostics.
  std::string load(const std::string &text) {
    write_file(main_path(), text);
    return captured_stderr([&] { conf_setup(main_path().c_str()); });
  }
  // Loads the main file as it is; returns the diagnostics.
  std::string load_existing() {
    return captured_stderr([&] { conf_setup(main_path().c_str()); });
  }
  std::string main_path() const { return dir / "nfs.conf"; }
  temp_dir dir;
};

struct dump_case {
  const char *name;
  const char *text;
  const char *dump;
};

// GoogleTest finds this by the argument's type and prints the case name; without it a failure
// would show the struct's raw bytes.
void PrintTo(const dump_case &c, std::ostream *out) { *out << c.name; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// beside the one from Reader.
class ReaderDump : public Reader, public ::testing::WithParamInterface<dump_case> {};

TEST_P(ReaderDump, GivesTheRunningConfiguration) {
  const dump_case &c = GetParam();
  // The diagnostics are dropped on purpose, since a row such as the unterminated last line also
  // gives a warning.
  load(c.text);
  EXPECT_EQ(report(), c.dump);
}

// Some rows show rules that are easy to break. In a continuation the backslash and the newline
// each become a blank, so "one" and "two" end up two blanks apart. Before CRLF the backslash is
// plain text and nothing is joined. A plain binding removes the same tag from all subsections,
// while one in a subsection leaves the plain one alone.
const dump_case dump_cases[] = {
    {"ContinuationJoinsWithTwoBlanks", "[s]\na = one\\\ntwo\n", "[s]\n a = one  two\n"},
    {"BackslashBeforeCrlfDoesNotJoin", "[s]\na = x\\\r\nb = y\n", "[s]\n a = x\\\n b = y\n"},
    {"DoubleQuotesKeepBlanks", "[s]\na = \"  x \"\n", "[s]\n a = \"  x \"\n"},
    {"SingleQuotesKeepCommentSigns", "[s]\na = 'x # y ; z' trailing\n", "[s]\n a = x # y ; z\n"},
    {"HashCutsValue", "[s]\na = x # note\n", "[s]\n a = x\n"},
    {"SemicolonCutsValue", "[s]\na = x ; note\n", "[s]\n a = x\n"},
    {"EmptyAndCommentOnlyValuesMakeNoBinding", "[s]\na =\nb = # only\nc = 1\n", "[s]\n c = 1\n"},
    {"CommentLines", "# top\n; also\n[s]\n   # indented\nc = 1\n", "[s]\n c = 1\n"},
    {"SectionNamesLowerCaseTagsKept", "[Static]\nTag = v\n", "[static]\n Tag = v\n"},
    {"BlanksInsideHeaderAndTag", "[  Sec   ]\nmy tag = v\n", "[sec]\n my tag = v\n"},
    {"LaterValueWins", "[s]\nt = 1\nt = 2\n", "[s]\n t = 2\n"},
    {"PlainSectionReplacesAnySubsection", "[s \"x\"]\nt = 1\n[s]\nt = 2\n", "[s]\n t = 2\n"},
    {"SubsectionAfterPlainKeepsBoth", "[s]\nt = 2\n[s \"x\"]\nt = 1\n", "[s]\n t = 2\n\n[s \"x\"]\n t = 1\n"},
    {"SubsectionCaseKept", "[S \"MiXed\"]\nt = 1\n", "[s \"MiXed\"]\n t = 1\n"},
    {"TextAfterBracketIgnored", "[s] junk\nt = 1\n", "[s]\n t = 1\n"},
    {"UnterminatedLastLineLost", "[s]\na = 1\nb = 2", "[s]\n a = 1\n"},
    {"PlainBindingReplacesEverySubsectionAndOlderPlainOne",
     "[Static]\nu = daemon\n[Static \"x\"]\nu = games\n[Static \"y\"]\nu = bin\n[Static]\nu = postgres\n",
     "[static]\n u = postgres\n"},
    {"SubsectionBindingReplacesOnlyItsSubsection", "[s \"x\"]\nt = 1\n[s \"y\"]\nt = 2\n[s \"X\"]\nt = 3\n",
     "[s \"X\"]\n t = 3\n\n[s \"y\"]\n t = 2\n"},
};

// The case name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Lines, ReaderDump, ::testing::ValuesIn(dump_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct warning_case {
  const char *name;
  const char *text;
  const char *warning;  // "%s" stands for the file name
};

void PrintTo(const warning_case &c, std::ostream *out) { *out << c.name; }

class ReaderWarning : public Reader, public ::testing::WithParamInterface<warning_case> {};

TEST_P(ReaderWarning, NamesFileAndLine) {
  const warning_case &c = GetParam();
  std::string expected = c.warning;
  // The scratch path is known only at run time, so the marker is filled in here; the loop is for
  // rows whose text names the file twice.
  for (size_t at; (at = expected.find("%s")) != std::string::npos;) expected.replace(at, 2, main_path());
  EXPECT_EQ(load(c.text), expected);
}

// After a missing ']' the next assignment is reported as outside a section, but after a missing
// quote it is passed over silently, so that row expects one message. A "-" before an include's
// name makes a missing file no fault.
const warning_case warning_cases[] = {
    {"NoClosingBracket", "[s\nt = 1\n",
     ": config error at %s:1: non-matched ']', ignoring until next section\n"
     ": config error at %s:2: ignoring line not in a section\n"},
    {"NoClosingQuote", "[s \"x]\nt = 1\n",
     ": config error at %s:1: non-matched '\"', ignoring until next section\n"},
    {"NotAnAssignment", "[s]\njunk\n", ": config error at %s:2: line not empty and not an assignment\n"},
    {"OutsideSection", "t = 1\n", ": config error at %s:1: ignoring line not in a section\n"},
    {"IncludeOutsideSection", "include = other.conf\n",
     ": config error at %s:1: ignoring line not in a section\n"},
    {"UnmatchedQuotes", "[s]\nt = \"abc\n", ": config error at %s:2: unmatched quotes\n"},
    {"MissingTag", "[s]\n = 1\n", ": config error at %s:2: missing tag in assignment\n"},
    {"MissingInclude", "[s]\ninclude = nowhere.conf\n",
     ": config error at %s:2: error loading included config\n"},
    {"OptionalIncludeSilent", "[s]\ninclude = -nowhere.conf\n", ""},
    {"LastLine", "[s]\nt = 1", ": conf_parse: last line non-terminated, ignored.\n"},
};

// A NUL byte ends what the reader can see of the file; it is reported as what it is, with the
// number of the (logical) line that holds it, and the lines before it still count.
TEST_F(Reader, NulByteNamesFileAndLine) {
  using namespace std::string_literals;
  const std::pair<std::string, const char *> cases[] = {
      {"[s]\na = 1 \\\n 2\nb\0 = 2\nc = 3\n"s, "3"},
      {"[s]\na = 1\n\0"s, "3"},
      {"[s]\na = 1\n\0\n"s, "3"},
  };
  for (const auto &[text, line] : cases) {
    EXPECT_EQ(load(text),
              ": config error at " + main_path() + ":" + line + ": NUL byte, rest of the file ignored\n");
    // The first case joins its value to "1", blanks and "2", so the first character is all that
    // the three cases share.
    EXPECT_EQ(lookup("s", nullptr, "a").substr(0, 1), "1");
    EXPECT_EQ(lookup("s", nullptr, "c"), "<absent>");
  }
}

// Only regular files are read: a FIFO (named directly, through a drop-in link or by an include)
// is skipped with a warning naming it instead of blocking the load.
TEST_F(Reader, FilesThatAreNotRegularAreSkipped) {
  std::string fifo = dir / "pipe.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "nfs.conf.d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (dir / "nfs.conf.d/50-pipe.conf").c_str()), 0);
  write_file(dir / "nfs.conf.d/60-ok.conf", "[s]\nd = 4\n");
  write_file(main_path(), "[s]\na = 1\ninclude = pipe.fifo\nb = 2\n");
  int status = kitbox::testing::in_child([&] {
    alarm(20);  // a blocked open ends the child instead of the test run
    std::string log = captured_stderr([&] { conf_setup(main_path().c_str()); });
    std::string skipped = ": conf_readfile: \"" + fifo + "\" is not a regular file, skipped\n";
    // The include fails while the main file is being read, so its two messages come before the one
    // for the drop-in. The drop-in is named by its link, the include by the path it resolved to.
    std::string expected = skipped + ": config error at " + main_path() +
                           ":3: error loading included config\n" + ": conf_readfile: \"" +
                           dir / "nfs.conf.d/50-pipe.conf" + "\" is not a regular file, skipped\n";
    if (log != expected) {
      // A failed expectation in the child would not reach the parent, so the child prints what it
      // got and answers by status.
      fprintf(stdout, "%s", log.c_str());
      return 1;
    }
    // The bindings around the bad include and the good drop-in still count.
    return report() == "[s]\n a = 1\n b = 2\n d = 4\n" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReaderWarning, ::testing::ValuesIn(warning_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Reader, WarningsAlsoReachTheSystemLog) {
  write_file(main_path(), "[s\n");
  // The true lets system-log lines into the capture, so both outputs of one warning show up,
  // standard error first.
  std::string log = captured_stderr([&] { conf_setup(main_path().c_str()); }, true);
  std::string text = "config error at " + main_path() + ":1: non-matched ']', ignoring until next section";
  EXPECT_EQ(log, ": " + text + "\nsyslog 4: " + text + "\n");
}

TEST_F(Reader, LookupsIgnoreCaseOfSectionAndTag) {
  load("[Static]\nAlice = root\n");
  for (const char *section : {"Static", "STATIC", "static"})
    EXPECT_EQ(lookup(section, nullptr, "alice"), "root") << section;
  // A plain binding does not answer a lookup that names a subsection.
  EXPECT_EQ(lookup("static", "x", "alice"), "<absent>");
  // Names of several words, and letters next to the capitals in the character table.
  load("[Long-Section@Name[Z]\nA-Rather-Long-Tag-Name`{ = v\n");
  for (const char *tag : {"a-rather-long-tag-name`{", "A-RATHER-LONG-TAG-NAME`{", "a-RaThEr-LoNg-TaG-nAmE`{"})
    EXPECT_EQ(lookup("LONG-SECTION@NAME[z", nullptr, tag), "v") << tag;
  // '@' and '`' differ by 0x20 (0x40 and 0x60), just as 'A' and 'a' do. Folding case by that bit
  // without a range check would make this lookup succeed.
  EXPECT_EQ(lookup("long-section`name[z", nullptr, "a-rather-long-tag-name`{"), "<absent>");
  EXPECT_EQ(lookup("long-section@name[z", nullptr, "a-rather-long-tag-name@{"), "<absent>");
}

TEST_F(Reader, IncludeReadsBesideTheIncludingFileInItsSection) {
  // The first line has no header of its own; it is accepted because the include hands over the
  // section it stands in.
  write_file(dir / "other.conf", "a = from-include\n[t]\nb = 2\n");
  load("[s]\ninclude = other.conf\nc = after\n");
  // The included file's own header does not change the including file's section.
  EXPECT_EQ(report(), "[s]\n a = from-include\n c = after\n\n[t]\n b = 2\n");
}

TEST_F(Reader, IncludeKeepsSubsectionAndTakesAbsolutePaths) {
  write_file(dir / "abs.conf", "a = 1\n");
  // The path is written out in full here, and "a" has to land in the subsection, not in plain [s].
  load("[s \"Sub\"]\ninclude = " + (dir / "abs.conf") + "\n");
  EXPECT_EQ(lookup("s", "Sub", "a"), "1");
}

TEST_F(Reader, IncludeCycleEndsWithAWarning) {
  write_file(dir / "loop.conf", "b = 2\ninclude = nfs.conf\n");
  std::string log = load("[s]\na = 1\ninclude = loop.conf\n");
  EXPECT_EQ(log, ": config error at " + (dir / "loop.conf") + ":2: include cycle: \"" + dir.path() +
                     "/nfs.conf\" is already being read\n");
  EXPECT_EQ(report(), "[s]\n a = 1\n b = 2\n");
}

TEST_F(Reader, SameFileMayBeIncludedTwice) {
  write_file(dir / "common.conf", "x = 1\n");
  load("[a]\ninclude = common.conf\n[b]\ninclude = common.conf\n");
  // The cycle check concerns files still being read, not files read before; otherwise [b] would
  // have no x.
  EXPECT_EQ(report(), "[a]\n x = 1\n\n[b]\n x = 1\n");
}

TEST_F(Reader, DropInDirectoryInVersionOrderWithRejectedNames) {
  std::string drop = main_path() + ".d";
  ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
  write_file(drop + "/10-a.conf", "[s]\nt = ten\n");
  // Both files set t, so its final value shows the order. By version 9 comes before 10 and "ten"
  // wins; by bytes "10-a" would come first and "nine" would win.
  write_file(drop + "/9-b.conf", "[s]\nt = nine\nu = nine\n");
  // This is the shortest name accepted, one letter and the ending; "x.cnf" is one character less
  // and is called too short.
  write_file(drop + "/a.conf", "[s]\nshortest = 1\n");
  write_file(drop + "/x.cnf", "[s]\nshort = 1\n");
  write_file(drop + "/x.CONF", "[s]\nupper = 1\n");
  write_file(drop + "/.x.conf", "[s]\nhidden = 1\n");
  write_file(drop + "/noheader.conf", "orphan = 1\n");
  // A directory with a fitting name is passed over without a message, as is the hidden file above.
  ASSERT_EQ(mkdir((drop + "/dir.conf").c_str(), 0755), 0);
  log_set_facility("general", 1);
  std::string log = load("[s]\nt = main\nm = main\n");
  EXPECT_EQ(report(), "[s]\n m = main\n shortest = 1\n t = ten\n u = nine\n");
  EXPECT_EQ(log, ": config error at " + drop +
                     "/noheader.conf:1: ignoring line not in a section\n"
                     ": conf_init_dir: x.CONF: invalid file extension\n"
                     ": conf_init_dir: x.cnf: name too short\n");
}

TEST_F(Reader, SystemFileReplacesUsrVariantWhenPresent) {
  // The root is put before the system paths, so /etc and /usr/etc are looked up in the scratch
  // directory. A null path given to conf_setup then selects the system file.
  conf_set_system_root(dir.path().c_str());
  for (const char *d : {"/etc", "/usr", "/usr/etc", "/usr/etc/nfs.conf.d", "/etc/nfs.conf.d"})
    ASSERT_EQ(mkdir((dir.path() + d).c_str(), 0755), 0);
  write_file(dir / "usr/etc/nfs.conf", "[s]\nusr = 1\n");
  write_file(dir / "usr/etc/nfs.conf.d/u.conf", "[s]\nusrdrop = 1\n");
  write_file(dir / "etc/nfs.conf.d/e.conf", "[s]\netcdrop = 1\nusr = over\n");
  conf_setup(nullptr);
  // Without a file in /etc, the /usr/etc file and its drop-ins load first and the /etc drop-ins
  // after them, which is why "usr" ends as "over".
  EXPECT_EQ(report(), "[s]\n etcdrop = 1\n usr = over\n usrdrop = 1\n");
  write_file(dir / "etc/nfs.conf", "[s]\netc = 1\n");
  conf_setup(nullptr);
  // A file in /etc shuts out the /usr/etc file and its drop-ins too; the "usr" tag still here
  // comes from the /etc drop-in.
  EXPECT_EQ(report(), "[s]\n etc = 1\n etcdrop = 1\n usr = over\n");
  // Even an empty file counts as present, so the /usr/etc settings stay out.
  write_file(dir / "etc/nfs.conf", "");
  conf_setup(nullptr);
  EXPECT_EQ(report(), "[s]\n etcdrop = 1\n usr = over\n");
}

TEST_F(Reader, SetupDiscardsEarlierBindings) {
  load("[s]\na = 1\n");
  write_file(dir / "second.conf", "[s]\nb = 2\n");
  conf_setup((dir / "second.conf").c_str());
  // conf_setup starts afresh, so "a" is gone, whereas conf_load_buffer adds to what is running.
  EXPECT_EQ(report(), "[s]\n b = 2\n");
}

TEST_F(Reader, DollarValuesResolveThroughEnvironmentThenSection) {
  // The value of ring1 leads to KITBOX_RING2 and back to ring1, a loop that the lookup has to
  // break off by itself.
  load(
      "[s]\nhome = $KITBOX_TEST_HOME\nnone = $KITBOX_TEST_NONE\n"
      "[environment]\nKITBOX_TEST_HOME = from-section\nring1 = $KITBOX_RING2\nKITBOX_RING2 = $ring1\n"
      "[s]\nring = $ring1\n");
  unsetenv("KITBOX_TEST_HOME");
  unsetenv("KITBOX_TEST_NONE");
  EXPECT_EQ(lookup("s", nullptr, "home"), "from-section");
  // An environment variable that is set but empty counts as unset, so the [environment] section
  // still answers.
  setenv("KITBOX_TEST_HOME", "", 1);
  EXPECT_EQ(lookup("s", nullptr, "home"), "from-section");
  setenv("KITBOX_TEST_HOME", "/home/x", 1);
  EXPECT_EQ(lookup("s", nullptr, "home"), "/home/x");
  unsetenv("KITBOX_TEST_HOME");
  EXPECT_EQ(lookup("s", nullptr, "none"), "<absent>");
  std::string value;
  // captured_stderr returns the log, so the value has to leave through the captured variable.
  std::string log = captured_stderr([&] { value = lookup("s", nullptr, "ring"); });
  EXPECT_EQ(value, "<absent>");
  EXPECT_NE(log.find("too many \"$\" indirections"), std::string::npos) << log;
}

TEST_F(Reader, UnreadableFileWarnsAndLoadsNothing) {
  write_file(main_path(), "[s]\na = 1\n", 0000);
  // Mode 0711 lets nobody pass through the directory, so the failure comes from the file's own
  // mode and not from the path.
  chmod(dir.path().c_str(), 0711);
  // Root could read the file despite mode 0000, so the load has to run as an ordinary user.
  int status = kitbox::testing::as_nobody([&] {
    std::string log = captured_stderr([&] { conf_setup(main_path().c_str()); });
    bool ok = log == ": conf_readfile: open (\"" + main_path() + "\", O_RDONLY) failed\n" && report().empty();
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Reader, ReadfileReturnsWholeTextOrNothing) {
  // The length is given because the text holds a NUL, where a plain literal would be cut short.
  write_file(dir / "f", std::string("a\0b\n", 4));
  char *text = conf_readfile((dir / "f").c_str());
  ASSERT_NE(text, nullptr);
  // Four bytes come from the file and the fifth is the terminator that conf_readfile adds. The
  // caller owns the buffer and frees it.
  EXPECT_EQ(std::string(text, 5), std::string("a\0b\n\0", 5));
  free(text);
  // A missing file is silent, unlike one that exists but cannot be opened.
  EXPECT_EQ(captured_stderr([&] { EXPECT_EQ(conf_readfile((dir / "missing").c_str()), nullptr); }), "");
}

// A file under the name of an interrupted edit's copy that is not the editor's record of that edit
// (anyone who may write the directory could have put one there) is named in a warning and
// ignored, whoever owns it; the load reads the file as it is and writes nothing.
TEST_F(Reader, LoadIgnoresAFileUnderTheCopysNameThatIsNoRecordOfAnEdit) {
  // The text stops in mid-line, as an interrupted write would leave it, so "t" is never bound.
  write_file(main_path(), "[s]\nt = half-wri");
  struct stat info {};
  ASSERT_EQ(stat(main_path().c_str(), &info), 0);
  // The copy's name carries the main file's inode number, so the main file has to exist before the
  // name can be built.
  const std::string copy = dir / (".before-edit-" + std::to_string(info.st_ino));
  write_file(copy, "[s]\nt = old\n");
  for (uid_t owner : {geteuid(), kitbox::testing::nobody_uid}) {
    // Giving the file to nobody takes root, so other users test their own ownership alone.
    if (owner != geteuid() && geteuid() != 0) continue;
    ASSERT_EQ(chown(copy.c_str(), owner, 0), 0);
    // load would write the main file again, and this test is about the text already there.
    std::string log = load_existing();
    EXPECT_EQ(log, ": conf_readfile: \"" + copy + "\" is not a copy this file's owner made, ignored\n" +
                       ": conf_parse: last line non-terminated, ignored.\n")
        << owner;
    // Had the copy been used, the value would be "old".
    EXPECT_EQ(lookup("s", nullptr, "t"), "<absent>");
    EXPECT_EQ(kitbox::testing::read_file(main_path()), "[s]\nt = half-wri");
    EXPECT_EQ(kitbox::testing::read_file(copy), "[s]\nt = old\n");
  }
}

TEST_F(Reader, BufferParseCommitsOverRunningConfiguration) {
  load("[s]\na = 1\n");
  const char text[] = "[s]\nb = 2\n[s]\na = 3\n";
  // The size leaves out the literal's terminating NUL, which is not part of the text.
  conf_load_buffer(text, sizeof text - 1, "buffer");
  // "b" is added and "a" replaced, so a buffer is merged into the running configuration.
  EXPECT_EQ(report(), "[s]\n a = 3\n b = 2\n");
}

}  // namespace
