// Frame transfer over non-blocking streams: reads ask only for what the frame still lacks, writes send
// the length and the text as one buffer.
#include "protocol/stream_io.h"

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

}  // namespace

asio::awaitable<Result<std::size_t, asio::error_code>> SocketStream::read_some(std::span<char> room) {
  asio::error_code error;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return error;
  co_return n;
}

asio::awaitable<Result<std::size_t, asio::error_code>> SocketStream::write_some(std::string_view text) {
  asio::error_code error;
  std::size_t n = co_await socket_.async_write_some(asio::buffer(text.data(), text.size()),
                                                    asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error;
  co_return n;
}

asio::awaitable<Result<std::string, CodecError>> read_frame(Stream &stream) {
  FrameReader reader;
  while (!reader.frame_complete()) {
    auto n = co_await stream.read_some(reader.next_read());
    if (!n) co_return transport_error(n.error());
    if (n.value() == 0) co_return reader.error_at_close();
    if (auto failure = reader.advance(n.value())) co_return *failure;
  }
  co_return reader.take_payload();
}

asio::awaitable<std::optional<CodecError>> write_frame(Stream &stream, std::string payload) {
  std::string frame = encode_frame(payload);
  std::string_view rest = frame;
  while (!rest.empty()) {
    auto n = co_await stream.write_some(rest);
    if (!n) co_return transport_error(n.error());
    if (n.value() == 0) co_return CodecError::io("write zero");
    rest.remove_prefix(n.value());
  }
  co_return std::nullopt;
}

asio::awaitable<Result<Request, CodecError>> read_request(Stream &stream) {
  auto payload = co_await read_frame(stream);
  if (!payload) co_return payload.error();
  co_return decode_request(payload.value());
}

asio::awaitable<std::optional<CodecError>> write_response(Stream &stream, Response response) {
  co_return co_await write_frame(stream, encode_response(response));
}

asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket) {
  SocketStream stream(socket);
  co_return co_await read_request(stream);
}

asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response) {
  SocketStream stream(socket);
  co_return co_await write_response(stream, std::move(response));
}

}  // namespace lobby
