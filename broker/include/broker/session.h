// The shared login state of the mock and the rules that answer each request against the test account.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "protocol/messages.h"

namespace lobby {

struct TestAccount {
  std::string user_name;
  std::string password;
  std::string challenge_answer;
};

// The account the broker was built with.
TestAccount built_in_account();

struct SessionState {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool authenticated = false;
  bool operator==(const SessionState &) const = default;
};

void reset_session(SessionState &session);

// What the client should do next, given what the session holds.
Response next_prompt(const SessionState &session);

// The response to one request and how long to wait before sending it. The session is changed now;
// the reset an error response calls for comes only after the wait (finish_request).
struct Reply {
  Response response;
  std::chrono::seconds delay{0};
};

Reply handle_request(SessionState &session, const TestAccount &account, const Request &request);

// The last change a response makes to the session before it is sent: an error resets it.
void finish_request(SessionState &session, const Response &response);

}  // namespace lobby
