// Reads ask only for what the frame still lacks, so a following frame stays in the socket, and wait
// for the payload budget before the buffer grows; a response goes out as one buffer, the length and
// the text together, written whole by Asio.
//
// A connection waiting for room reads nothing, so it would not see its client leave: the hang-up
// watch tells it meanwhile.
#include "broker/transport.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <new>
#include <span>
#include <string>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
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

// Gives, once the client has gone, what reading on would have found; lacking is what the frame still
// lacks. A client that only shut down its sending side while the rest of the frame is in the socket
// waits for its answer, and is kept until it closes.
asio::awaitable<CodecError> client_gone(HangupWatch &watch, int fd, std::size_t lacking) {
  for (bool closed_only = false;;) {
    std::uint32_t events = co_await watch.wait(fd, closed_only);
    if (events == 0) co_return CodecError::end_of_stream();  // cancelled: room came first
    int queued = 0;
    bool complete = ::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= lacking;
    if (!complete) co_return CodecError::io("early eof");
    // Closed for good: the answer could not be delivered.
    if (events & (EPOLLHUP | EPOLLERR)) co_return CodecError::io(system_error_text(EPIPE));
    closed_only = true;
  }
}

// The share grows to bytes, or the client leaves first.
asio::awaitable<std::optional<CodecError>> wait_for_room(Socket &socket, PayloadBudget::Share &share,
                                                         HangupWatch *watch, std::size_t bytes,
                                                         const FrameReader &reader) {
  if (!watch) {
    co_await share.grow_to(bytes, reader.payload_length());
    co_return std::nullopt;
  }
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (share.grow_to(bytes, reader.payload_length()) ||
                         client_gone(*watch, socket.native_handle(), reader.payload_lacking()));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(first));
}

asio::awaitable<Result<std::string, CodecError>> read_frame(Socket &socket, PayloadBudget::Share &share,
                                                           HangupWatch *watch) {
  FrameReader reader;
  while (!reader.frame_complete()) {
    std::size_t payload_room = reader.payload_room_for_next_read();
    // Waiting is rare: the common case costs no coroutine of its own.
    if (!share.try_grow_to(payload_room, reader.payload_length())) {
      if (auto gone = co_await wait_for_room(socket, share, watch, payload_room, reader)) co_return *gone;
    }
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

asio::awaitable<Result<Request, CodecError>> read_request(Socket &socket, PayloadBudget &budget,
                                                          HangupWatch *watch) {
  PayloadBudget::Share share(budget);
  auto payload = co_await read_frame(socket, share, watch);
  if (!payload) co_return payload.error();
  require_memory_reserve();
  co_return decode_request(payload.value());
}

asio::awaitable<std::optional<CodecError>> write_response(Socket &socket, Response response) {
  co_return co_await write_frame(socket, encode_response(response));
}

}  // namespace lobby
