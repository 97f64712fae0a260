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

// Bytes read into room, 0 when the peer has closed, or the transport error. When the bytes are likely
// there already, the call is made directly: a completion through the event loop costs a loop turn.
// Otherwise the event loop's own attempt is used, which (unlike waiting for readiness and then
// reading) needs no re-arming of the descriptor.
asio::awaitable<Result<std::size_t, CodecError>> receive_some(Socket &socket, std::span<char> room,
                                                              bool likely_ready) {
  if (likely_ready) {
    for (;;) {
      ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), 0);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno != EINTR) co_return CodecError::io(system_error_text(errno));
    }
  }
  asio::error_code error;
  std::size_t n = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                  asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return transport_error(error);
  co_return n;
}

}  // namespace

asio::awaitable<Result<std::string, CodecError>> read_frame(Socket &socket) {
  FrameReader reader;
  bool frame_started = false;
  while (!reader.frame_complete()) {
    // A client writes a frame at once, so only its first bytes usually need a wait.
    auto n = co_await receive_some(socket, reader.next_read(), frame_started);
    if (!n) co_return n.error();
    if (n.value() == 0) co_return reader.error_at_close();
    if (auto failure = reader.advance(n.value())) co_return *failure;
    frame_started = true;
  }
  co_return reader.take_payload();
}

asio::awaitable<std::optional<CodecError>> write_frame(Socket &socket, std::string payload) {
  std::string frame = encode_frame(payload);
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t n = ::send(socket.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return CodecError::io(system_error_text(errno));
    if (n < 0) {
      // The peer is not reading: leave it to the event loop.
      asio::error_code error;
      n = static_cast<ssize_t>(co_await socket.async_write_some(asio::buffer(rest.data(), rest.size()),
                                                                asio::redirect_error(asio::use_awaitable, error)));
      if (error) co_return transport_error(error);
    }
    if (n == 0) co_return CodecError::io("write zero");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket) {
  auto payload = co_await read_frame(socket);
  if (!payload) co_return payload.error();
  co_return decode_request(payload.value());
}

asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response) {
  co_return co_await write_frame(socket, encode_response(response));
}

}  // namespace lobby
