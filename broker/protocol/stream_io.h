// Reading and writing whole frames on a non-blocking UNIX stream socket from a coroutine; a wait for
// readiness holds up only the calling coroutine. The socket's descriptor must be in non-blocking mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "protocol/result.h"

namespace lobby {

using Socket = asio::local::stream_protocol::socket;

asio::awaitable<Result<std::string, CodecError>> read_frame(Socket &socket);
// The message is taken by value: the coroutine may run after the caller's temporaries are gone.
asio::awaitable<std::optional<CodecError>> write_frame(Socket &socket, std::string payload);

asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket);
asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response);

}  // namespace lobby
