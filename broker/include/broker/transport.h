// Reading requests and writing responses as whole frames on a connection, from the connection's
// coroutine; a wait for the socket holds up only that coroutine.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "broker/hangup_watch.h"
#include "broker/payload_budget.h"
#include "protocol/errors.h"
#include "protocol/messages.h"
#include "lobby/result.h"

namespace lobby {

using Socket = asio::local::stream_protocol::socket;

// The payload buffer counts against budget for as long as the request is being read and decoded;
// while it waits for room, watch (if any) tells it that the client has gone.
asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket,
                                                          PayloadBudget &budget = PayloadBudget::unbounded(),
                                                          HangupWatch *watch = nullptr);
// The response is taken by value: the coroutine may run after the caller's temporaries are gone.
asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response);

}  // namespace lobby
