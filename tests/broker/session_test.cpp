// The session logic as a table: a sequence of requests from a fresh session, with the response, the
// pause before it and the state after each one.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "broker/session.h"

namespace lobby {
namespace {

using std::chrono::seconds;

// The stories that end in nope each differ from this account in one place: the name Kiwi, the
// password tulip, or a last answer that is absent or has a space after the 9.
const TestAccount account{"kiwi", "tulipjar", "9"};

// The three prompts come in this order as the session fills up: no name, name but no password,
// both held. The password prompt is the one marked secret.
const Response user_prompt = AuthMessage{AuthMessageType::visible, "User:"};
const Response password_prompt = AuthMessage{AuthMessageType::secret, "Password:"};
const Response question = AuthMessage{AuthMessageType::visible, "7 + 2:"};
// A login refused at its last answer is an auth_error and comes with a two-second pause in the
// stories. The two errors below answer requests made out of turn; they have the plain error type
// and no pause.
const Response nope = Error{ErrorType::auth_error, "nope"};
const Response not_yet = Error{ErrorType::error, "not yet dammit"};
const Response wat = Error{ErrorType::error, "wat"};

// The state each story starts from, and the one a reset must bring back in full: no name, no
// password, not authenticated.
const SessionState idle{};
SessionState named(std::string user) { return {std::move(user), std::nullopt, false}; }
SessionState challenged(std::optional<std::string> user, std::optional<std::string> password) {
  return {std::move(user), std::move(password), false};
}
// Logging in sets the flag and keeps the name and password, so this differs from
// challenged("kiwi", "tulipjar") in the flag alone.
const SessionState authenticated{"kiwi", "tulipjar", true};

// One request with what must follow it. The state is the one after both handle_request and
// finish_request, so a refusal shows here as idle. The delay stands last and defaults to zero,
// which lets steps without a pause leave it out.
struct Step {
  Request request;
  Response response;
  SessionState after;
  seconds delay{0};
};

Request create(std::string user) { return CreateSession{std::move(user)}; }
// An absent text is not the same as an empty one: at the password prompt, nullopt gets the same
// prompt again, while "" is taken as the password and leads to the question.
Request answer(std::optional<std::string> text) { return PostAuthMessageResponse{std::move(text)}; }
const Request start = StartSession{{"sh"}, {}};
const Request cancel = CancelSession{};

std::vector<Step> regular_login() {
  return {{create("kiwi"), password_prompt, named("kiwi")},
          {answer("tulipjar"), question, challenged("kiwi", "tulipjar")},
          {answer("9"), Success{}, authenticated}};
}

// Puts the three login steps before the given ones. They are checked again in each story that uses
// them, and the first step of more is reported as step 4.
std::vector<Step> after_login(std::vector<Step> more) {
  std::vector<Step> steps = regular_login();
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// The name becomes part of the test's name, so it must be unique in the list and made of letters,
// digits or underscores.
struct Story {
  const char *name;
  std::vector<Step> steps;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside Story. Without it a
// failing parameter would be printed as raw bytes.
void PrintTo(const Story &story, std::ostream *os) { *os << story.name; }

class SessionStory : public testing::TestWithParam<Story> {};

TEST_P(SessionStory, AnswersAndChangesTheSession) {
  // One session lives through the whole story, so each step starts from the state the last one
  // left. After a failure the later steps still run and may fail as a consequence; the first
  // reported step is the one to look at.
  SessionState session;
  int number = 0;
  for (const Step &step : GetParam().steps) {
    ++number;
    Reply reply = handle_request(session, account, step.request);
    // The response goes back in because finishing depends on it: a refusal resets the session
    // here, not in the call before.
    finish_request(session, reply.response);
    EXPECT_EQ(reply.response, step.response) << "step " << number;
    // The pause is compared as a value and not waited for, so a story with two five-second starts
    // still runs at once.
    EXPECT_EQ(reply.delay, step.delay) << "step " << number;
    EXPECT_EQ(session, step.after) << "step " << number;
  }
}

// A wrong name or password still gets the question, and the refusal comes with the answer to it:
// kiwi, tulip, 9 gives the password prompt, the question, then nope after two seconds. An absent
// answer repeats the prompt while the name or password is awaited, but at the question it counts
// as wrong.
INSTANTIATE_TEST_SUITE_P(
    Stories, SessionStory,
    testing::Values(Story{"RegularLoginThenStartAfterFiveSeconds",
                          after_login({{start, Success{}, authenticated, seconds(5)},
                                       {start, Success{}, authenticated, seconds(5)}})},
                    Story{"WrongPasswordOnlyRejectedAfterTheThirdAnswer",
                          {{create("kiwi"), password_prompt, named("kiwi")},
                           {answer("tulip"), question, challenged("kiwi", "tulip")},
                           {answer("9"), nope, idle, seconds(2)},
                           {create("kiwi"), password_prompt, named("kiwi")}}},
                    Story{"WrongUserName",
                          {{create("Kiwi"), password_prompt, named("Kiwi")},
                           {answer("tulipjar"), question, challenged("Kiwi", "tulipjar")},
                           {answer("9"), nope, idle, seconds(2)}}},
                    Story{"WrongOrAbsentChallengeAnswer",
                          {{create("kiwi"), password_prompt, named("kiwi")},
                           {answer("tulipjar"), question, challenged("kiwi", "tulipjar")},
                           {answer("9 "), nope, idle, seconds(2)},
                           {create("kiwi"), password_prompt, named("kiwi")},
                           {answer("tulipjar"), question, challenged("kiwi", "tulipjar")},
                           {answer(std::nullopt), nope, idle, seconds(2)}}},
                    Story{"StartBeforeLoginIsRefusedAndResets",
                          {{create("kiwi"), password_prompt, named("kiwi")},
                           {start, not_yet, idle},
                           {start, not_yet, idle}}},
                    Story{"AnswerAfterLoginIsWatAndResets", after_login({{answer("9"), wat, idle}})},
                    Story{"CreateAfterLoginSucceedsAtOnceWithTheNewName",
                          after_login({{create("other"), Success{}, {"other", "tulipjar", true}}})},
                    Story{"FirstAnswerOfAFreshSessionIsTheUserName",
                          {{answer("kiwi"), password_prompt, named("kiwi")},
                           {answer("tulipjar"), question, challenged("kiwi", "tulipjar")},
                           {answer("9"), Success{}, authenticated}}},
                    Story{"AbsentAnswersLeaveThePromptWhereItWas",
                          {{answer(std::nullopt), user_prompt, idle},
                           {create("kiwi"), password_prompt, named("kiwi")},
                           {answer(std::nullopt), password_prompt, named("kiwi")}}},
                    Story{"EmptyPasswordIsAnAnswer",
                          {{create("kiwi"), password_prompt, named("kiwi")},
                           {answer(""), question, challenged("kiwi", "")}}},
                    Story{"CreateWhileChallengedReplacesOnlyTheName",
                          {{create("kiwi"), password_prompt, named("kiwi")},
                           {answer("tulipjar"), question, challenged("kiwi", "tulipjar")},
                           {create("other"), question, challenged("other", "tulipjar")}}},
                    Story{"CancelAlwaysSucceedsAndResets",
                          {{cancel, Success{}, idle},
                           {create("kiwi"), password_prompt, named("kiwi")},
                           {cancel, Success{}, idle}}},
                    Story{"CancelEndsALogin",
                          after_login({{cancel, Success{}, idle}, {start, not_yet, idle}})}),
    [](const testing::TestParamInfo<Story> &info) { return std::string(info.param.name); });

// The prompt depends on which fields are filled, not on whether they are right: "x" and "y" belong
// to no account here and still lead to the question.
TEST(NextPrompt, FollowsWhatTheSessionHolds) {
  EXPECT_EQ(next_prompt(idle), user_prompt);
  EXPECT_EQ(next_prompt(named("x")), password_prompt);
  EXPECT_EQ(next_prompt(challenged("x", "y")), question);
  EXPECT_EQ(next_prompt(authenticated), Response{Success{}});
}

TEST(Session, TheRejectionResetsOnlyWhenTheResponseIsFinished) {
  // Another connection may change the session during the pause; the reset comes after it.
  SessionState session = challenged("kiwi", "wrong");
  Reply reply = handle_request(session, account, answer("9"));
  EXPECT_EQ(session, challenged("kiwi", "wrong"));
  // Plays the other connection's change. The reset takes back this flag along with the name and
  // password, so the session ends equal to idle.
  session.authenticated = true;
  finish_request(session, reply.response);
  EXPECT_EQ(session, idle);
}

}  // namespace
}  // namespace lobby
