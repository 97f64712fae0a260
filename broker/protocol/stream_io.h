// Reading and writing whole frames on a non-blocking UNIX stream socket from a coroutine; a wait for
// readiness holds up only the calling coroutine. The socket's descriptor must be in non-blocking mode.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "protocol/result.h"

namespace lobby {

using Socket = asio::local::stream_protocol::socket;

// A connected stream that a coroutine reads and writes, each call waiting for readiness when it must.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read into room (0: the peer has closed), or the transport error.
  virtual asio::awaitable<Result<std::size_t, asio::error_code>> read_some(std::span<char> room) = 0;
  // Bytes of the text sent, or the transport error.
  virtual asio::awaitable<Result<std::size_t, asio::error_code>> write_some(std::string_view text) = 0;
};

// A socket registered with the event loop itself.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket &socket) : socket_(socket) {}
  asio::awaitable<Result<std::size_t, asio::error_code>> read_some(std::span<char> room) override;
  asio::awaitable<Result<std::size_t, asio::error_code>> write_some(std::string_view text) override;

 private:
  Socket &socket_;
};

asio::awaitable<Result<std::string, CodecError>> read_frame(Stream &stream);
// The message is taken by value: the coroutine may run after the caller's temporaries are gone.
asio::awaitable<std::optional<CodecError>> write_frame(Stream &stream, std::string payload);

asio::awaitable<Result<Request, CodecError>> read_request(Stream &stream);
asio::awaitable<std::optional<CodecError>> write_response(Stream &stream, Response response);
asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket);
asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response);

}  // namespace lobby
