// Reads ask only for what the frame still lacks, so a following frame stays in the socket, and wait
// for the payload budget before the buffer grows; a response goes out as one buffer, the length and
// the text together, written whole by Asio.
#include "transport.h"

#include <new>
#include <span>
#include <string>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lobby/system_error.h"
#include "memory_reserve.h"
#include "protocol/framing.h"
#include "protocol/json_codec.h"

namespace lobby {
namespace {

CodecError transport_error(const asio::error_code &error) {
  if (error.category() == asio::system_category()) return CodecError::io(system_error_text(error.value()));
  return CodecError::io(error.message());
}

// A request is what fails when memory is short, before it takes more: the broker's own work, which
// lives on the reserve then, must not.
void require_memory_reserve() {
  if (!memory_reserve::available()) throw std::bad_alloc();
}

asio::awaitable<Result<std::string, CodecError>> read_frame(Socket &socket, PayloadBudget::Share &share) {
  FrameReader reader;
  while (!reader.frame_complete()) {
    std::size_t payload_room = reader.payload_room_for_next_read();
    // Waiting is rare: the common case costs no coroutine of its own.
    if (!share.try_grow_to(payload_room)) co_await share.grow_to(payload_room);
    if (payload_room > 0) require_memory_reserve();
    std::span<char> room = reader.next_read();
    asio::error_code error;
    std::size_t n = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) co_return reader.error_at_close();
    if (error) co_return transport_error(error);
    if (auto failure = reader.advance(n)) co_return *failure;
  }
  co_return reader.take_payload();
}

asio::awaitable<std::optional<CodecError>> write_frame(Socket &socket, std::string payload) {
  std::string frame = encode_frame(payload);
  asio::error_code error;
  co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return transport_error(error);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket, PayloadBudget &budget) {
  PayloadBudget::Share share(budget);
  auto payload = co_await read_frame(socket, share);
  if (!payload) co_return payload.error();
  require_memory_reserve();
  co_return decode_request(payload.value());
}

asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response) {
  co_return co_await write_frame(socket, encode_response(response));
}

}  // namespace lobby
