// Frame transfer over non-blocking sockets: reads ask only for what the frame still lacks, writes send
// the length and the text as one buffer.
#include "protocol/stream_io.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/framing.h"
#include "protocol/json_codec.h"

namespace lobby {
namespace {

CodecError transport_error(const asio::error_code &error) {
  if (error.category() == asio::system_category()) return CodecError::io(system_error_text(error.value()));
  return CodecError::io(error.message());
}

// Waits until the socket is ready for `direction`; an error from the wait itself ends the transfer.
asio::awaitable<std::optional<CodecError>> wait_until_ready(Socket &socket, Socket::wait_type direction) {
  asio::error_code error;
  co_await socket.async_wait(direction, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return transport_error(error);
  co_return std::nullopt;
}

}  // namespace

// The system calls are made directly and a wait is started only when they would block: going through
// the event loop for every completed call would double the cost of a request.
asio::awaitable<Result<std::string, CodecError>> read_frame(Socket &socket) {
  FrameReader reader;
  while (!reader.frame_complete()) {
    std::span<char> room = reader.next_read();
    ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), 0);
    if (n == 0) co_return reader.error_at_close();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return CodecError::io(system_error_text(errno));
      if (auto failure = co_await wait_until_ready(socket, Socket::wait_read)) co_return *failure;
      continue;
    }
    if (auto failure = reader.advance(static_cast<std::size_t>(n))) co_return *failure;
  }
  co_return reader.take_payload();
}

asio::awaitable<std::optional<CodecError>> write_frame(Socket &socket, std::string_view payload) {
  std::string frame = encode_frame(payload);
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t n = ::send(socket.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n == 0) co_return CodecError::io("write zero");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return CodecError::io(system_error_text(errno));
      if (auto failure = co_await wait_until_ready(socket, Socket::wait_write)) co_return *failure;
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket) {
  auto payload = co_await read_frame(socket);
  if (!payload) co_return payload.error();
  co_return decode_request(payload.value());
}

asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, const Response &response) {
  co_return co_await write_frame(socket, encode_response(response));
}

}  // namespace lobby
