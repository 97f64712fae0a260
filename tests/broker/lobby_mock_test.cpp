// lobby-mock as a program: start-up stops and failures, and the child it starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/broker_process.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using kitbox::testing::exists;
using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;
using testing::BrokerProcess;
using testing::descriptor_limit;
using testing::exchange;
using testing::expect_serving;
using testing::log_in;
using testing::open_descriptors;
using testing::password_prompt;
using testing::question;
using testing::wait_for_file;

// Resolves symbolic links, so that a temporary directory's path can be compared with the one the
// broker puts into LOBBYD_SOCK. A path that cannot be resolved gives an empty string.
std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : "";
}

// lstat does not follow links, so a symbolic link to a socket does not count, and neither does a
// missing path.
bool is_socket(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(StartUp, WithoutWordsReportsNeedArgumentAndLeavesTheSocket) {
  temp_dir dir;
  auto result = run_program({LOBBY_MOCK_PATH}, {.cwd = dir.path()});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "need argument\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(is_socket(dir / "lobbyd.sock"));
}

// The byte 0xff occurs in no valid UTF-8 text. It stands in the second word, so checking the first
// alone would not be enough.
TEST(StartUp, AWordThatIsNotUtf8StopsWith101) {
  temp_dir dir;
  auto result = run_program({LOBBY_MOCK_PATH, "echo", "\xff"}, {.cwd = dir.path()});
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("not valid UTF-8"), std::string::npos) << result.err;
  EXPECT_TRUE(is_socket(dir / "lobbyd.sock"));
}

TEST(StartUp, AnEventLoopThatCannotBeMadeStopsWith101) {
  temp_dir dir;
  // Started with only the standard descriptors, four leave room for the loader and the epoll instance
  // but not for its timer.
  BrokerProcess broker(dir.path(), {"true"}, descriptor_limit(4));
  EXPECT_EQ(broker.wait_for_exit(), 101);
  EXPECT_EQ(broker.err().rfind("error: cannot create the event loop: ", 0), 0u) << broker.err();
  // The event loop is made before the listener, so this failure must leave no socket file.
  EXPECT_FALSE(exists(dir / "lobbyd.sock"));
}

TEST(StartUp, AnUnreadableWorkingDirectoryIsAnIoErrorWithStatus1) {
  temp_dir dir;
  ::mkdir((dir / "gone").c_str(), 0755);
  // The shell enters the directory, removes it from under itself and then becomes the broker
  // through exec, which starts in a directory that no longer has a path. "$0" is the word after
  // the script, here the broker's path.
  auto result = run_program({"sh", "-c", "cd gone && rmdir ../gone && exec \"$0\" true", LOBBY_MOCK_PATH},
                            {.cwd = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error: i/o error: No such file or directory (os error 2)\n");
}

TEST(StartUp, HelpOrVersionAsTheOnlyWordIsPrintedWithStatus0AndNothingElseHappens) {
  struct Case {
    const char *word;
    std::string out_start;
  };
  for (const Case &c : {Case{"--help", "usage: lobby-mock WORD...\n"},
                        Case{"--version", std::string("lobby-mock (kitbox) ") + LOBBY_VERSION + "\n"}}) {
    temp_dir dir;
    // A program that took the word for a command would go on serving, so the run is bounded in
    // time.
    auto result = run_program({LOBBY_MOCK_PATH, c.word}, {.cwd = dir.path(), .timeout_seconds = 10});
    EXPECT_EQ(result.status, 0) << c.word;
    EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(exists(dir / "lobbyd.sock")) << c.word;
  }
}

TEST(StartUp, HelpOrVersionAmongOtherWordsIsPartOfTheCommand) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"echo", "--version", "--help"});
  EXPECT_TRUE(broker.wait_for_out("--version --help\n"));
  expect_serving(broker);
}

// Connecting takes write permission on the socket file: only the broker's user may have it.
TEST(StartUp, TheSocketIsForItsOwnerAloneWhateverTheUmask) {
  // The masks cover both extremes: 0 takes no permission away, while 0777 would take even the
  // owner's. The mode has to come out as 0700 under each.
  for (const char *mask : {"0", "022", "077", "0777"}) {
    temp_dir dir;
    BrokerProcess broker(dir.path(), {"true"},
                         {"sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\""});
    expect_serving(broker);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "lobbyd.sock").c_str(), &st), 0);
    // 07777 drops the file type from st_mode and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "umask " << mask;
  }
}

TEST(StartUp, AnotherUserCannotConnectUnderAnOpenUmask) {
  temp_dir dir;
  // Others may pass through the directory, so a refusal can only come from the socket's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  BrokerProcess broker(dir.path(), {"true"}, {"sh", "-c", "umask 0 && exec \"$0\" \"$@\""});
  expect_serving(broker);
  std::string path = dir / "lobbyd.sock";
  // The attempt reports through its status: 0 for a connection, 13 for the expected refusal, 1 for
  // any other error.
  int status = kitbox::testing::as_nobody([&] {
    auto attempt = Connection::open(path);
    if (attempt) return 0;
    return attempt.error() == "Permission denied (os error 13)" ? 13 : 1;
  });
  EXPECT_EQ(status, 13) << "0: another user connected";
}

struct ListenerFailure {
  const char *name;
  std::size_t directory_length;  // 0: a directory named lobbyd.sock is in the way
  std::string line;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const ListenerFailure &c, std::ostream *os) { *os << c.name; }

class ListenerFails : public ::testing::TestWithParam<ListenerFailure> {};

TEST_P(ListenerFails, WithTheSystemErrorAndStatus1) {
  temp_dir dir;
  std::string work = dir.path();
  if (GetParam().directory_length == 0) {
    ::mkdir((dir / "lobbyd.sock").c_str(), 0755);
  } else {
    // Pads the path to exactly directory_length, the slash included: a 20-byte temporary path and
    // 96 give 75 letters, as 20 + 1 + 75 = 96. The subtraction is unsigned, so the temporary path
    // must be shorter than the length asked for.
    std::string rest = std::string(GetParam().directory_length - work.size() - 1, 'd');
    work += "/" + rest;
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  }
  auto result = run_program({LOBBY_MOCK_PATH, "touch", dir / "child-ran"}, {.cwd = work});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, GetParam().line);
  // The listener is opened before the child starts, so a failure here means that the command never
  // ran.
  EXPECT_FALSE(exists(dir / "child-ran"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ListenerFails,
    ::testing::Values(
        ListenerFailure{"DirectoryInTheWay", 0,
                        "error: unable to open listener: Address already in use (os error 98)\n"},
        // "/lobbyd.sock" makes 108 bytes, one more than a socket address holds.
        ListenerFailure{"PathTooLong", 96,
                        "error: unable to open listener: File name too long (os error 36)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StartUp, ALongestPossibleSocketPathStillWorks) {
  temp_dir dir;
  // 95 bytes and the 12 of "/lobbyd.sock" make 107, which with the terminating null fills the
  // 108-byte path field of a Linux socket address.
  std::string work = dir.path() + "/" + std::string(95 - dir.path().size() - 1, 'd');
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  BrokerProcess broker(work, {"true"});
  expect_serving(broker);
}

TEST(StartUp, ShellMissingFromThePathIsAnIoErrorWithStatus1) {
  temp_dir dir;
  // PATH names only the temporary directory, which holds no shell. The socket is already there
  // when the search for one fails.
  auto result = run_program({LOBBY_MOCK_PATH, "true"}, {.cwd = dir.path(), .env = {"PATH=" + dir.path()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error: i/o error: No such file or directory (os error 2)\n");
  EXPECT_TRUE(is_socket(dir / "lobbyd.sock"));
}

TEST(StartUp, AStaleSocketFileIsReplaced) {
  temp_dir dir;
  write_file(dir / "lobbyd.sock", "stale");
  BrokerProcess broker(dir.path(), {"true"});
  expect_serving(broker);
  EXPECT_TRUE(is_socket(dir / "lobbyd.sock"));
}

TEST(StartUp, StartedInTheRootTheVariableHasTwoSlashes) {
  // The broker replaces a file of this name and the test unlinks it at the end, so one that
  // belongs to somebody else must not be there.
  if (exists("/lobbyd.sock")) GTEST_SKIP() << "/lobbyd.sock already exists; not touching it";
  temp_dir dir;
  {
    // The variable is the working directory with "/lobbyd.sock" added, and the root already ends
    // in a slash. The output goes to an absolute path to keep it out of the root.
    BrokerProcess broker("/", {"echo \"$LOBBYD_SOCK\" >", dir / "seen"});
    EXPECT_EQ(wait_for_file(dir / "seen"), "//lobbyd.sock\n");
    EXPECT_TRUE(is_socket("/lobbyd.sock"));
  }
  ::unlink("/lobbyd.sock");
}

TEST(Child, RunsTheJoinedWordsThroughTheShellInTheBrokersDirectory) {
  temp_dir dir;
  // The words are joined with single spaces, so the last three become "mv words done". Renaming
  // the finished file means that "done" never shows half its content.
  BrokerProcess broker(dir.path(), {"printf '%s|' a  b \"$LOBBYD_SOCK\" \"$(pwd)\" >words; echo >>words;",
                                    "mv", "words", "done"});
  // The variable holds the resolved directory, while pwd is compared with the path as given; they
  // differ only if a symbolic link is in the path.
  EXPECT_EQ(wait_for_file(dir / "done"),
            "a|b|" + canonical(dir.path()) + "/lobbyd.sock|" + dir.path() + "|\n");
}

TEST(Child, KeepsSpacesInsideWordsForTheShellToSplit) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"echo", "a  b"});
  // The shell splits the unquoted "a  b" into two arguments, and echo puts one space between them.
  EXPECT_TRUE(broker.wait_for_out("a b\n"));
  EXPECT_EQ(broker.out(), "a b\n");
}

TEST(Child, GetsNoBrokerDescriptorsAndTheDefaultBrokenPipeAction) {
  temp_dir dir;
  // Without redirections, so that the shell keeps no copies of its own.
  BrokerProcess broker(dir.path(), {"ls /proc/$$/fd; grep SigIgn /proc/$$/status"});
  ASSERT_TRUE(broker.wait_for_out("SigIgn"));
  ASSERT_TRUE(broker.wait_for_out("\n", std::chrono::seconds(2)));
  std::string out = broker.out();
  auto mask_at = out.find("SigIgn:");
  // $$ is the shell itself, so the listing before the SigIgn line shows what it inherited: the
  // three standard descriptors and nothing else.
  EXPECT_EQ(out.substr(0, mask_at), "0\n1\n2\n");
  // Bit 12 of the mask is signal 13, SIGPIPE.
  unsigned long long mask = std::strtoull(out.c_str() + mask_at + 7, nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << out;
  std::string broker_status = read_file("/proc/" + std::to_string(broker.pid()) + "/status");
  auto line = broker_status.find("SigIgn:");
  unsigned long long broker_mask = std::strtoull(broker_status.c_str() + line + 7, nullptr, 16);
  // The broker itself ignores SIGPIPE. An ignored signal stays ignored across exec, so the child
  // has the default action only because it is restored before the shell starts.
  EXPECT_NE(broker_mask & (1ull << 12), 0u);
}

TEST(Child, AClosedStandardDescriptorStaysClosedForTheChildAndTakesNoSocket) {
  temp_dir dir;
  // The script's echo fails if descriptor 1 is closed, and the file records which case it met. The
  // wrapper closes that descriptor before the broker starts.
  BrokerProcess broker(dir.path(),
                       {"if echo probe 2>/dev/null; then echo open >seen; else echo closed >seen; fi"},
                       {"sh", "-c", "exec \"$0\" \"$@\" >&-"});
  EXPECT_EQ(wait_for_file(dir / "seen"), "closed\n");
  Connection client = broker.connect();
  EXPECT_EQ(exchange(client, CancelSession{}), Response{Success{}});
  // readlink writes no terminating null; the zeroed buffer and the byte held back supply it.
  char target[PATH_MAX] = {};
  std::string fd1 = "/proc/" + std::to_string(broker.pid()) + "/fd/1";
  ASSERT_GT(::readlink(fd1.c_str(), target, sizeof target - 1), 0);
  // A new descriptor takes the lowest free number, so an empty 1 would go to the next thing
  // opened, possibly a socket. In the broker /dev/null occupies it.
  EXPECT_STREQ(target, "/dev/null");
}

TEST(Child, ItsExitIsCollectedAndTheBrokerKeepsServing) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"echo", "hello"});
  ASSERT_TRUE(broker.wait_for_out("hello\n"));
  bool gone = false;
  // The output can arrive before the child has exited and been collected, so this polls for up to
  // 500 × 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = broker.children().empty();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the child is still there (zombies: " << broker.zombie_children().size() << ")";
  expect_serving(broker);
}

TEST(Child, ACommandTheShellCannotFindChangesNothing) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"no-such-command-for-lobby-tests"});
  ASSERT_TRUE(broker.wait_for_err("no-such-command-for-lobby-tests"));
  expect_serving(broker);
  // The shell's complaint arrives on the broker's error output too; the prefix "error: " marks the
  // broker's own failures.
  EXPECT_EQ(broker.err().find("error: "), std::string::npos);
}

TEST(Child, KeepsRunningWhenTheBrokerIsKilled) {
  temp_dir dir;
  pid_t child;
  {
    // exec keeps the process id, so the number written by echo is that of the sleep.
    BrokerProcess broker(dir.path(), {"echo $$ > pid; exec sleep 30"});
    child = std::atoi(wait_for_file(dir / "pid").c_str());
    // atoi gives 0 for text without a number, and kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(child, 0);
    broker.signal(SIGTERM);
    // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(broker.wait_for_exit(), 128 + SIGTERM);
  }
  // Signal 0 delivers nothing and only asks whether the process exists. The SIGKILL after it keeps
  // the sleep from outliving the test.
  EXPECT_EQ(::kill(child, 0), 0) << "the child went with the broker";
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace lobby
