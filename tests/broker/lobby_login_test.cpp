// lobby-login against the real broker: a full login from arguments or from standard input, a refused
// login, and a missing socket variable.
#include <gtest/gtest.h>

#include <string>

#include "account.h"
#include "broker_process.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lobby {
namespace {

using kitbox::testing::run_program;
using kitbox::testing::temp_dir;
using testing::BrokerProcess;
using testing::wait_for_file;

// Runs the front-end as the broker's child; gives its output followed by "status N".
std::string front_end_run(const std::string &front_end_words) {
  temp_dir dir;
  BrokerProcess broker(dir.path(), {front_end_words + " > login.out 2>&1; echo \"status $?\" >> login.out;",
                                    "mv login.out login.done"});
  return wait_for_file(dir / "login.done", std::chrono::seconds(20));
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

TEST(LobbyLogin, LogsInWithAnswersFromItsArgumentsAndStartsASession) {
  std::string out = front_end_run(std::string(LOBBY_LOGIN_PATH) + " -a " + quoted(build_settings::test_password) +
                                  " -a " + quoted(build_settings::test_challenge_answer) + " " +
                                  quoted(build_settings::test_user_name) + " sh -l");
  EXPECT_EQ(out,
            "Password: (answered from the command line)\n"
            "7 + 2: (answered from the command line)\n"
            "login succeeded\n"
            "starting session: sh\n"
            "session started\n"
            "status 0\n");
  EXPECT_EQ(out.find(build_settings::test_password), std::string::npos);
}

TEST(LobbyLogin, ReadsAnswersFromStandardInputWithoutATerminal) {
  std::string out = front_end_run("printf '%s\\n%s\\n' " + quoted(build_settings::test_password) + " " +
                                  quoted(build_settings::test_challenge_answer) + " | setsid " + LOBBY_LOGIN_PATH +
                                  " " + quoted(build_settings::test_user_name) + " true");
  EXPECT_EQ(out, "Password: \n7 + 2: \nlogin succeeded\nstarting session: true\nsession started\nstatus 0\n");
}

TEST(LobbyLogin, AWrongAnswerIsALoginFailureWithStatus1) {
  std::string out = front_end_run(std::string(LOBBY_LOGIN_PATH) + " -a wrong -a 0 " +
                                  quoted(build_settings::test_user_name));
  EXPECT_EQ(out,
            "Password: (answered from the command line)\n"
            "7 + 2: (answered from the command line)\n"
            "login failed: nope\n"
            "status 1\n");
}

TEST(LobbyLogin, RunningOutOfAnswersAbandonsTheLogin) {
  std::string out = front_end_run("setsid " + std::string(LOBBY_LOGIN_PATH) + " -a only-one " +
                                  quoted(build_settings::test_user_name) + " </dev/null");
  EXPECT_EQ(out,
            "Password: (answered from the command line)\n"
            "7 + 2: \n"
            "login abandoned: no answer to \"7 + 2:\"\n"
            "status 1\n");
}

TEST(LobbyLogin, NeedsTheSocketVariableAndAUser) {
  auto result = run_program({LOBBY_LOGIN_PATH, "kiwi"}, {.env = {"LOBBYD_SOCK"}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "lobby-login: LOBBYD_SOCK is not set\n");
  result = run_program({LOBBY_LOGIN_PATH}, {.env = {"LOBBYD_SOCK=/nonexistent"}});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("usage: lobby-login"), std::string::npos);
  temp_dir dir;
  result = run_program({LOBBY_LOGIN_PATH, "kiwi"}, {.env = {"LOBBYD_SOCK=" + (dir / "lobbyd.sock")}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "lobby-login: cannot connect to " + (dir / "lobbyd.sock") +
                            ": No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace lobby
