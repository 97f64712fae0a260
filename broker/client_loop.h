// One connection's request/response loop against the shared session.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "broker/broker_error.h"
#include "broker/payload_budget.h"
#include "broker/session.h"
#include "broker/transport.h"

namespace lobby {

// Ends with nothing when the client goes away between requests, otherwise with the error that ended it.
asio::awaitable<std::optional<BrokerError>> client_loop(Socket &socket, SessionState &session,
                                                        const TestAccount &account, PayloadBudget &budget,
                                                        HangupWatch *watch);

// The connections being served. One that ends gives its descriptor back, which ends a pause of the
// accept loop at once; once the last of many has gone, the heap's free memory goes back to the system
// (the allocator would keep it, and the broker would stay at its largest size).
class Connections {
 public:
  void watch(asio::steady_timer *pause) { pause_ = pause; }
  void opened();
  void closed();

 private:
  asio::steady_timer *pause_ = nullptr;
  std::size_t open_ = 0;
  std::size_t most_since_trim_ = 0;
};

// What every connection's task shares.
struct ClientShares {
  std::shared_ptr<SessionState> session;
  std::shared_ptr<const TestAccount> account;
  std::shared_ptr<PayloadBudget> budget;
  std::shared_ptr<HangupWatch> hangups;
  std::shared_ptr<Connections> connections;
};

// The task started for each accepted connection: owns the connection and the shares, and reports the
// loop's failure on standard error, also when the loop ended by an exception (memory running out).
asio::awaitable<void> serve_client(Socket socket, ClientShares shares);

}  // namespace lobby
