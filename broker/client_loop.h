// One connection's request/response loop against the shared session.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "pauses.h"
#include "protocol/errors.h"
#include "protocol/stream_io.h"
#include "session.h"

namespace lobby {

// Ends with nothing when the client goes away between requests, otherwise with the error that ended it.
asio::awaitable<std::optional<BrokerError>> client_loop(Stream &stream, SessionState &session,
                                                        const TestAccount &account, Pauses &pauses);

// What every connection's task shares.
struct ClientShares {
  std::shared_ptr<SessionState> session;
  std::shared_ptr<const TestAccount> account;
  std::shared_ptr<Pauses> pauses;
};

// The task started for each accepted connection: owns the connection and the shares, and reports the
// loop's failure on standard error.
asio::awaitable<void> serve_client(std::unique_ptr<Stream> stream, ClientShares shares);

}  // namespace lobby
