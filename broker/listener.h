// The broker's listening socket and the accept loop that starts one client task per connection.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "broker/broker_error.h"
#include "client_loop.h"
#include "lobby/result.h"

namespace lobby {

using Listener = asio::local::stream_protocol::acceptor;

inline constexpr int listen_backlog = 1024;

// A non-blocking, close-on-exec listener bound at path and registered with the event loop; failures
// are "unable to open listener: ..." errors.
Result<Listener, BrokerError> open_listener(asio::io_context &io, const std::string &path);

// Accepts for ever, starting serve_client for each connection; gives the error that ended accepting.
asio::awaitable<BrokerError> accept_loop(Listener &listener, ClientShares shares);

}  // namespace lobby
