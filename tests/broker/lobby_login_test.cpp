// lobby-login against the real broker: a full login from arguments or from standard input, a refused
// login, a session another client left behind, the terminal after a signal at a hidden prompt, and its
// command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker/account.h"
#include "testing/broker_process.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lobby {
namespace {

using namespace std::chrono_literals;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using testing::BrokerProcess;
using testing::exchange;
using testing::log_in;
using testing::password_prompt;
using testing::question;
using testing::wait_for_file;

// Runs the front-end as the broker's child; gives its output followed by "status N".
std::string front_end_run(const std::string &front_end_words) {
  // Declared before the broker so that it is destroyed after it: the directory must exist for as
  // long as the broker runs in it.
  temp_dir dir;
  // The status line is appended once the front-end has ended, and only then is the file renamed,
  // so waiting for login.done cannot catch a half-written output. When the words form a pipeline,
  // the redirection and the status belong to its last command, which is lobby-login.
  BrokerProcess broker(dir.path(), {front_end_words + " > login.out 2>&1; echo \"status $?\" >> login.out;",
                                    "mv login.out login.done"});
  return wait_for_file(dir / "login.done", std::chrono::seconds(20));
}

// For the shell, which leaves everything between single quotes alone. The text must not contain a
// single quote itself.
std::string quoted(const std::string &text) { return "'" + text + "'"; }

TEST(LobbyLogin, LogsInWithAnswersFromItsArgumentsAndStartsASession) {
  // The command is "sh -l", but the line that announces the session names only its first word.
  std::string out =
      front_end_run(std::string(LOBBY_LOGIN_PATH) + " -a " + quoted(build_settings::test_password) + " -a " +
                    quoted(build_settings::test_challenge_answer) + " " +
                    quoted(build_settings::test_user_name) + " sh -l");
  EXPECT_EQ(out,
            "Password: (answered from the command line)\n"
            "7 + 2: (answered from the command line)\n"
            "login succeeded\n"
            "starting session: sh\n"
            "session started\n"
            "status 0\n");
  // A failed comparison above does not end the test, so this still tells a leaked password from
  // some other difference in the output.
  EXPECT_EQ(out.find(build_settings::test_password), std::string::npos);
}

TEST(LobbyLogin, ReadsAnswersFromStandardInputWithoutATerminal) {
  // setsid takes away the controlling terminal, which leaves the pipe as the place to read answers
  // from. The doubled backslashes reach the shell as \n, and printf turns them into line ends.
  std::string out = front_end_run("printf '%s\\n%s\\n' " + quoted(build_settings::test_password) + " " +
                                  quoted(build_settings::test_challenge_answer) + " | setsid " +
                                  LOBBY_LOGIN_PATH + " " + quoted(build_settings::test_user_name) + " true");
  EXPECT_EQ(out, "Password: \n7 + 2: \nlogin succeeded\nstarting session: true\nsession started\nstatus 0\n");
}

TEST(LobbyLogin, TypedAnswersEndingInCarriageReturnAndLineFeedAreTheAnswers) {
  // Both the carriage return and the line feed have to be removed: a password that kept its
  // carriage return would not match, and the login would be refused.
  std::string out = front_end_run("printf '%s\\r\\n%s\\r\\n' " + quoted(build_settings::test_password) + " " +
                                  quoted(build_settings::test_challenge_answer) + " | setsid " +
                                  LOBBY_LOGIN_PATH + " " + quoted(build_settings::test_user_name) + " true");
  EXPECT_EQ(out, "Password: \n7 + 2: \nlogin succeeded\nstarting session: true\nsession started\nstatus 0\n");
}

// A typed answer that is not UTF-8 is refused as one on the command line is, and the user name the
// session took is not left there for the next client.
TEST(LobbyLogin, RefusesTypedAnswersThatAreNotUtf8AndLeavesNoSessionBehind) {
  // The answers passed with -a, then what standard input holds, then the exact text expected on
  // standard error.
  struct Case {
    std::vector<std::string> given;
    std::string typed;
    std::string message;
  };
  // The bytes FE and FF occur nowhere in UTF-8, and C3 opens a two-byte sequence that 28 cannot
  // finish. Numbering runs across both sources: with one answer given by -a, the first typed one
  // is answer 2.
  for (const Case &c : std::vector<Case>{
           {{}, "\xfe\xff\n9\n", "lobby-login: answer 1 is not valid UTF-8\n"},
           {{build_settings::test_password}, "\xc3\x28\n", "lobby-login: answer 2 is not valid UTF-8\n"}}) {
    temp_dir dir;
    BrokerProcess broker(dir.path(), {"true"});
    broker.connect();
    // setsid may have to fork to get a new session; -w makes it wait and pass on the program's
    // exit status, which is checked below.
    std::vector<std::string> argv{"setsid", "-w", LOBBY_LOGIN_PATH};
    for (const std::string &answer : c.given) argv.insert(argv.end(), {"-a", answer});
    argv.insert(argv.end(), {build_settings::test_user_name, "true"});
    auto result = run_program(argv, {.input = c.typed, .env = {"LOBBYD_SOCK=" + (dir / "lobbyd.sock")}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.message);
    Connection next = broker.connect();
    // A response sent without creating a session shows what the broker still holds. Being asked
    // for the user means that no name is left; a kept name would have led to a later question.
    EXPECT_EQ(exchange(next, PostAuthMessageResponse{std::nullopt}),
              (Response{AuthMessage{AuthMessageType::visible, "User:"}}))
        << "the session kept what lobby-login left in it";
    EXPECT_EQ(broker.err(), "");
  }
}

TEST(LobbyLogin, AWrongAnswerIsALoginFailureWithStatus1) {
  // The second question is still asked after the wrong password, so the refusal does not reveal
  // which answer was wrong.
  std::string out = front_end_run(std::string(LOBBY_LOGIN_PATH) + " -a wrong -a 0 " +
                                  quoted(build_settings::test_user_name));
  EXPECT_EQ(out,
            "Password: (answered from the command line)\n"
            "7 + 2: (answered from the command line)\n"
            "login failed: nope\n"
            "status 1\n");
}

TEST(LobbyLogin, RunningOutOfAnswersAbandonsTheLogin) {
  // The only -a answer serves the first question. The second is read from /dev/null, which is at
  // its end at once, and setsid leaves no terminal to ask on instead. The status is 1, as for a
  // refused login.
  std::string out = front_end_run("setsid " + std::string(LOBBY_LOGIN_PATH) + " -a only-one " +
                                  quoted(build_settings::test_user_name) + " </dev/null");
  EXPECT_EQ(out,
            "Password: (answered from the command line)\n"
            "7 + 2: \n"
            "login abandoned: no answer to \"7 + 2:\"\n"
            "status 1\n");
}

TEST(LobbyLogin, NeedsTheSocketVariableAndAUser) {
  // The entry without "=" stands for a variable that is not set, as the expected message shows.
  auto result = run_program({LOBBY_LOGIN_PATH, "kiwi"}, {.env = {"LOBBYD_SOCK"}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "lobby-login: LOBBYD_SOCK is not set\n");
  result = run_program({LOBBY_LOGIN_PATH}, {.env = {"LOBBYD_SOCK=/nonexistent"}});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("usage: lobby-login"), std::string::npos);
  // The directory exists but no broker runs in it, so the socket file is missing and the
  // connection fails with error 2, ENOENT.
  temp_dir dir;
  result = run_program({LOBBY_LOGIN_PATH, "kiwi"}, {.env = {"LOBBYD_SOCK=" + (dir / "lobbyd.sock")}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "lobby-login: cannot connect to " + (dir / "lobbyd.sock") +
                            ": No such file or directory (os error 2)\n");
}

// What another client may have left in the shared session before lobby-login starts.
struct LeftBehind {
  const char *name;
  // A plain function pointer, so the lambdas given for it cannot capture anything.
  void (*leave)(Connection &other);
  // Passed to lobby-login with one -a each, in this order.
  std::vector<std::string> answers;
  std::string out;
  int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const LeftBehind &c, std::ostream *os) { *os << c.name; }

class SessionLeftBehind : public ::testing::TestWithParam<LeftBehind> {};

TEST_P(SessionLeftBehind, DoesNotCountForTheLogin) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  {
    // The inner scope closes this connection before lobby-login starts, so what is tested is state
    // the broker kept and not a client that is still connected.
    Connection other = broker.connect();
    GetParam().leave(other);
  }
  std::vector<std::string> argv{LOBBY_LOGIN_PATH};
  for (const std::string &answer : GetParam().answers) argv.insert(argv.end(), {"-a", answer});
  argv.insert(argv.end(), {build_settings::test_user_name, "true"});
  auto result = run_program(argv, {.env = {"LOBBYD_SOCK=" + (dir / "lobbyd.sock")}});
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.err, "");
}

// The two cases fail in opposite directions. If a finished login counted, the wrong answers would
// still start a session; if a half-finished one did, the right password would be taken as the
// answer to the question left open for "someone".
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLeftBehind,
    ::testing::Values(LeftBehind{"AFinishedLoginAndWrongAnswers",
                                 [](Connection &other) { log_in(other); },
                                 {"wrong", "0"},
                                 "Password: (answered from the command line)\n"
                                 "7 + 2: (answered from the command line)\n"
                                 "login failed: nope\n",
                                 1},
                      LeftBehind{"AHalfFinishedLoginAndTheRightAnswers",
                                 [](Connection &other) {
                                   // ASSERT macros need a function that returns void, which this
                                   // lambda is. A failure here leaves only the lambda, and the
                                   // test body goes on.
                                   ASSERT_EQ(exchange(other, CreateSession{"someone"}), password_prompt);
                                   ASSERT_EQ(exchange(other, PostAuthMessageResponse{"their password"}),
                                             question);
                                 },
                                 {build_settings::test_password, build_settings::test_challenge_answer},
                                 "Password: (answered from the command line)\n"
                                 "7 + 2: (answered from the command line)\n"
                                 "login succeeded\n"
                                 "starting session: true\n"
                                 "session started\n",
                                 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LobbyLogin, HelpGoesToStandardOutputWithStatus0AndNamesEveryOutcome) {
  auto result = run_program({LOBBY_LOGIN_PATH, "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // help begins with the usage line.
  EXPECT_EQ(result.out.rfind("usage: lobby-login ", 0), 0u) << result.out;
  for (const char *outcome : {"session started", "login failed", "abandoned", "session not", "usage",
                              "typed answer) that is not UTF-8", "no LOBBYD_SOCK", "typed ahead"}) {
    EXPECT_NE(result.out.find(outcome), std::string::npos) << outcome;
  }
}

TEST(LobbyLogin, VersionGoesToStandardOutputWithStatus0) {
  auto result = run_program({LOBBY_LOGIN_PATH, "--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("lobby-login (kitbox) ") + LOBBY_VERSION + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(LobbyLogin, RefusesTextsThatAreNotUtf8) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // FF is never part of UTF-8, C3 28 has a wrong second byte, E2 82 stops one byte short of a
  // three-byte sequence, and ED A0 80 would encode the surrogate U+D800, which UTF-8 does not
  // allow. Together they cover the user name, an answer, a variable and the command.
  for (const Case &c : std::vector<Case>{
           {{"kiwi\xff"}, "lobby-login: the user name is not valid UTF-8\n"},
           {{"-a", "ok", "-a", "\xc3\x28", "kiwi"}, "lobby-login: answer 2 is not valid UTF-8\n"},
           {{"-e", "A=\xe2\x82", "kiwi"}, "lobby-login: an -e variable is not valid UTF-8\n"},
           {{"kiwi", "sh", "\xed\xa0\x80"}, "lobby-login: a word of the command is not valid UTF-8\n"}}) {
    std::vector<std::string> argv{LOBBY_LOGIN_PATH};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    // Refused before connecting: the socket does not exist.
    auto result = run_program(argv, {.env = {"LOBBYD_SOCK=/nonexistent/lobbyd.sock"}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.message);
  }
}

// lobby-login on a terminal of its own: a pseudo-terminal whose other side the test holds.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the terminal from becoming the test program's own controlling one, and
    // O_CLOEXEC keeps lobby-login from inheriting the side that the test holds.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Skipping leaves out the test body, but TearDown still runs, which is why it checks each
    // descriptor.
    if (master_ < 0) GTEST_SKIP() << "no pseudo-terminals here";
    // The other side can be opened only after it has been granted and unlocked.
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied.
    slave_name_ = ::ptsname(master_);
    // Held open here too, so that the terminal and its settings outlive lobby-login.
    slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // Starts lobby-login in a session of its own with the terminal as its controlling one (and no core
  // file when a signal ends it), with the signal ignored if one is given.
  pid_t start(const std::string &socket_path, const std::string &user, int ignored = 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // An ignored signal stays ignored across exec, whereas a handler would be reset, so this
      // setting reaches lobby-login.
      if (ignored != 0) ::signal(ignored, SIG_IGN);
      ::setsid();
      // Opened after setsid and without O_NOCTTY: a session leader that has no controlling
      // terminal gets this one by opening it.
      int fd = ::open(slave_name_.c_str(), O_RDWR);
      if (fd < 0) ::_exit(127);
      // This does not return, so only the parent reaches the return below; a failed fork gives -1,
      // which the tests refuse.
      exec_login(fd, socket_path, user);
    }
    return pid;
  }

  // Starts lobby-login as a shell starts a job: in the foreground process group of its own, below a
  // session leader that waits for it, so that a stop from the terminal stops it. Gives its pid.
  pid_t start_as_job(const std::string &socket_path, const std::string &user) {
    // Carries the job's pid up to the test, which is its grandparent and could not learn it from
    // fork.
    int pid_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return -1;
    leader_ = ::fork();
    if (leader_ == 0) {
      ::setsid();
      // The leader opens the terminal, which becomes the controlling one of the session that the
      // job shares.
      int fd = ::open(slave_name_.c_str(), O_RDWR);
      if (fd < 0) ::_exit(127);
      // The job's parent is in the same session but in another process group, so the job's group
      // is not orphaned. The kernel drops a terminal stop sent to an orphaned group, which is what
      // a process begun by start() would be in.
      pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);  // a process group that is not yet in the foreground puts itself there
        ::tcsetpgrp(fd, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        // SIGTTOU is back at its default by now; left ignored, it would stay so in lobby-login.
        exec_login(fd, socket_path, user);
      }
      ::write(pid_pipe[1], &job, sizeof job);
      // The wait does not ask for stops, so it lasts through a stop and a continue. The leader
      // then passes the result on: the job's own exit status, or 128 plus the signal number, such
      // as 143 for SIGTERM.
      int status = 0;
      ::waitpid(job, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(pid_pipe[1]);
    // The test has closed its writing end, so if the leader exits before writing, the read meets
    // the end of the pipe instead of blocking and the pid stays -1.
    pid_t job = -1;
    if (::read(pid_pipe[0], &job, sizeof job) != sizeof job) job = -1;
    ::close(pid_pipe[0]);
    return job;
  }

  // Runs only in a forked child. It leaves by exec or by _exit, so the child never returns into
  // the test program or runs its exit handlers.
  [[noreturn]] static void exec_login(int terminal, const std::string &socket_path, const std::string &user) {
    // The copies made by dup2 stay open across exec, so lobby-login has the terminal as standard
    // input, output and error.
    for (int standard = 0; standard < 3; ++standard) ::dup2(terminal, standard);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setenv("LOBBYD_SOCK", socket_path.c_str(), 1);
    ::execl(LOBBY_LOGIN_PATH, LOBBY_LOGIN_PATH, user.c_str(), "true", static_cast<char *>(nullptr));
    ::_exit(127);
  }

  // Waits until the terminal's echo is as wanted; false after the timeout.
  bool wait_for_echo(bool on) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // A change of terminal settings sends no event that could be waited for, so they are polled
      // every 10 ms.
      if (echoing() == on) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Reads what lobby-login wrote until text is among it; false after the timeout.
  bool wait_for_output(const std::string &text) {
    auto end = std::chrono::steady_clock::now() + 10s;
    // The search covers everything read since the test began, so a text that has already appeared
    // is found at once. Each wait in a test therefore needs a text of its own.
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd ready{master_, POLLIN, 0};
      // Waiting at most 100 ms at a time brings the loop back to its deadline even when nothing is
      // written.
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  bool echoing() {
    // Settings belong to the terminal and not to a descriptor, so the test's own descriptor shows
    // what lobby-login changed. They start at zero, so a failed query reads as echo off.
    termios settings{};
    ::tcgetattr(slave_, &settings);
    return settings.c_lflag & ECHO;
  }

  // -1 marks a descriptor that was not opened.
  int master_ = -1;
  int slave_ = -1;
  // Set by start_as_job alone; it is the direct child that has to be waited for.
  pid_t leader_ = -1;
  std::string slave_name_;
  std::string output_;
};

// Adds only the parameter interface, because Terminal already derives from Test and TestWithParam
// would bring in that base a second time.
class OnATerminal : public Terminal, public ::testing::WithParamInterface<int> {};

TEST_P(OnATerminal, ASignalAtAHiddenPromptLeavesTheTerminalEchoing) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  broker.connect();
  ASSERT_TRUE(echoing());
  pid_t login = start(dir / "lobbyd.sock", build_settings::test_user_name);
  ASSERT_GT(login, 0);
  ASSERT_TRUE(wait_for_output("Password: ")) << output_;
  // The signal must not be sent before the echo is off; otherwise an echoing terminal afterwards
  // would prove nothing.
  ASSERT_TRUE(wait_for_echo(false)) << "the prompt did not hide the answer";
  ::kill(login, GetParam());
  int status = 0;
  ASSERT_EQ(::waitpid(login, &status, 0), login);
  // The process has to die of the signal itself, so that its parent sees the real cause; an
  // ordinary exit with some status fails here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "status " << status;
  EXPECT_TRUE(echoing());
}

// Applies to every parameterized test of the suite, the one defined below included. The names come
// out as INT, TERM, HUP and QUIT.
INSTANTIATE_TEST_SUITE_P(Signals, OnATerminal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// Started with the signal ignored, as under nohup or a shell's trap, it keeps it ignored at the hidden
// prompt: the signal changes nothing and the login goes on with the answer hidden.
TEST_P(OnATerminal, AnIgnoredSignalAtAHiddenPromptStaysIgnored) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  broker.connect();
  pid_t login = start(dir / "lobbyd.sock", build_settings::test_user_name, GetParam());
  ASSERT_GT(login, 0);
  ASSERT_TRUE(wait_for_output("Password: ")) << output_;
  ASSERT_TRUE(wait_for_echo(false)) << "the prompt did not hide the answer";
  ASSERT_EQ(::kill(login, GetParam()), 0);
  // There is no event to wait for when nothing should happen, so a wrong reaction gets this long
  // to show.
  std::this_thread::sleep_for(200ms);
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  ASSERT_EQ(::waitpid(login, &status, WNOHANG), 0) << "ended by an ignored signal, status " << status;
  EXPECT_FALSE(echoing()) << "the answer is shown after an ignored signal";
  std::string password = std::string(build_settings::test_password) + "\n";
  // Writing to this side is typing on the terminal. The line end matters, because a terminal in
  // line mode hands over input by whole lines.
  ASSERT_EQ(::write(master_, password.data(), password.size()), static_cast<ssize_t>(password.size()));
  ASSERT_TRUE(wait_for_output("7 + 2: ")) << output_;
  std::string answer = std::string(build_settings::test_challenge_answer) + "\n";
  ASSERT_EQ(::write(master_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  EXPECT_TRUE(wait_for_output("session started")) << ::testing::PrintToString(output_);
  ASSERT_EQ(::waitpid(login, &status, 0), login);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(echoing());
}

char process_state(pid_t pid) {
  std::string stat = kitbox::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may contain some itself, so the last one is taken.
  // In "41 (lobby-login) T 40" the state is the character two places after it; "?" means that no
  // state was found.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// ^Z at the hidden prompt: the shell gets the terminal as it was, and after fg the answer is hidden
// again and the login goes on.
TEST_F(Terminal, AStopAtAHiddenPromptGivesTheTerminalBackAndContinuingHidesTheAnswerAgain) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {"true"});
  broker.connect();
  // A stop needs the job arrangement; start() would put lobby-login in an orphaned group.
  pid_t login = start_as_job(dir / "lobbyd.sock", build_settings::test_user_name);
  ASSERT_GT(login, 0);
  ASSERT_TRUE(wait_for_output("Password: ")) << output_;
  ASSERT_TRUE(wait_for_echo(false)) << "the prompt did not hide the answer";
  ::kill(login, SIGTSTP);
  // kill returns before the stop has taken effect, so the state is polled until it is T.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       process_state(login) != 'T' && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(process_state(login), 'T') << "lobby-login did not stop";
  EXPECT_TRUE(echoing()) << "stopped with the answer's echo off";
  ::kill(login, SIGCONT);
  // Continuing has to hide the echo again before anything is typed, or the password would be
  // shown.
  ASSERT_TRUE(wait_for_echo(false)) << "continued with the answer shown";
  std::string password = build_settings::test_password;
  ASSERT_EQ(::write(master_, (password + "\n").data(), password.size() + 1),
            static_cast<ssize_t>(password.size() + 1));
  ASSERT_TRUE(wait_for_output("7 + 2: ")) << output_;
  std::string answer = std::string(build_settings::test_challenge_answer) + "\n";
  ASSERT_EQ(::write(master_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  EXPECT_TRUE(wait_for_output("session started")) << ::testing::PrintToString(output_);
  int status = 0;
  // lobby-login is a grandchild and cannot be waited for from here; its leader ends after it with
  // the same exit status.
  ASSERT_EQ(::waitpid(leader_, &status, 0), leader_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // An echoed password would come back through this side of the terminal and be part of the
  // collected output.
  EXPECT_EQ(output_.find(password), std::string::npos) << "the password was shown";
}

}  // namespace
}  // namespace lobby
