// Session logic: a three-answer login (user name, password, challenge), checked only once all three
// are in, so a wrong answer never reveals which one was wrong.
#include "broker/session.h"

#include "broker/account.h"
#include "broker/broker_error.h"
#include "lobby/overloaded.h"

namespace lobby {
namespace {

// Applies only to a failed final answer; the other errors in this file go out without a wait.
constexpr std::chrono::seconds rejection_delay{2};
constexpr std::chrono::seconds start_delay{5};

Reply answer_now(Response response) { return Reply{std::move(response), std::chrono::seconds{0}}; }

// The stored answers serve as the step counter: the first missing one takes this answer, and once
// both are present the answer counts as the challenge, which is compared but not stored. From an
// empty session, three posts yield the password prompt, the challenge prompt, then Success or the
// delayed error.
Reply post_answer(SessionState &session, const TestAccount &account, const PostAuthMessageResponse &request) {
  if (session.authenticated) return answer_now(to_response(BrokerError::message("wat")));
  if (!session.username) {
    session.username = request.response;
    return answer_now(next_prompt(session));
  }
  if (!session.password) {
    session.password = request.response;
    return answer_now(next_prompt(session));
  }
  if (*session.username == account.user_name && *session.password == account.password &&
      request.response == account.challenge_answer) {
    // Set before next_prompt runs, which would otherwise ask the challenge again.
    session.authenticated = true;
    return answer_now(next_prompt(session));
  }
  return Reply{to_response(BrokerError{BrokerError::Kind::Authentication, "nope"}), rejection_delay};
}

}  // namespace

TestAccount built_in_account() {
  return TestAccount{build_settings::test_user_name, build_settings::test_password,
                     build_settings::test_challenge_answer};
}

void reset_session(SessionState &session) { session = SessionState{}; }

// The flag is tested first because an authenticated session still holds its user name and password
// and would otherwise fall through to the challenge.
Response next_prompt(const SessionState &session) {
  if (session.authenticated) return Success{};
  if (!session.username) return AuthMessage{AuthMessageType::visible, "User:"};
  if (!session.password) return AuthMessage{AuthMessageType::secret, "Password:"};
  return AuthMessage{AuthMessageType::visible, "7 + 2:"};
}

// Every alternative of Request needs a handler here, or std::visit does not compile.
Reply handle_request(SessionState &session, const TestAccount &account, const Request &request) {
  return std::visit(
      Overloaded{
          [&](const CreateSession &create) {
            // On an empty session this skips the user name prompt, so the client is asked for the
            // password next.
            session.username = create.username;
            return answer_now(next_prompt(session));
          },
          [&](const PostAuthMessageResponse &post) { return post_answer(session, account, post); },
          [&](const StartSession &) {
            if (!session.authenticated) {
              return answer_now(to_response(BrokerError::message("not yet dammit")));
            }
            return Reply{Success{}, start_delay};
          },
          [&](const CancelSession &) {
            // Needs no login in progress; cancelling an empty session also succeeds.
            reset_session(session);
            return answer_now(Success{});
          },
      },
      request);
}

void finish_request(SessionState &session, const Response &response) {
  if (std::holds_alternative<Error>(response)) reset_session(session);
}

}  // namespace lobby
