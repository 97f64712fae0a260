// One connection's request/response loop against the shared session.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "broker_error.h"
#include "payload_budget.h"
#include "session.h"
#include "transport.h"

namespace lobby {

// Ends with nothing when the client goes away between requests, otherwise with the error that ended it.
asio::awaitable<std::optional<BrokerError>> client_loop(Socket &socket, SessionState &session,
                                                        const TestAccount &account, PayloadBudget &budget,
                                                        HangupWatch *watch);

// Tells the accept loop, while it pauses for lack of descriptors or memory, that a connection ended
// and gave its own back, so that it tries again at once.
class Vacancy {
 public:
  void watch(asio::steady_timer *pause) { pause_ = pause; }
  void tell() {
    if (pause_) pause_->cancel();
  }

 private:
  asio::steady_timer *pause_ = nullptr;
};

// What every connection's task shares.
struct ClientShares {
  std::shared_ptr<SessionState> session;
  std::shared_ptr<const TestAccount> account;
  std::shared_ptr<PayloadBudget> budget;
  std::shared_ptr<HangupWatch> hangups;
  std::shared_ptr<Vacancy> vacancy;
};

// The task started for each accepted connection: owns the connection and the shares, and reports the
// loop's failure on standard error, also when the loop ended by an exception (memory running out).
asio::awaitable<void> serve_client(Socket socket, ClientShares shares);

}  // namespace lobby
