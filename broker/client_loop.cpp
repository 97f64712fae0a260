// Requests are read, answered and written strictly in turn; a timed pause holds up only this connection.
#include "client_loop.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "trace.h"

namespace lobby {

asio::awaitable<std::optional<BrokerError>> client_loop(Stream &stream, SessionState &session,
                                                        const TestAccount &account, Pauses &pauses) {
  Trace trace;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A turn of the loop for the others between requests: reads that need no wait complete at once,
    // so a client that never pauses would otherwise hold the loop.
    co_await asio::post(executor, asio::use_awaitable);
    auto request = co_await read_request(stream);
    if (!request) {
      if (request.error().kind == CodecError::Kind::EndOfStream) co_return std::nullopt;
      co_return to_broker_error(request.error());
    }
    trace.request(trace_name(request.value()));
    Reply reply = handle_request(session, account, request.value());
    if (reply.delay.count() > 0) {
      trace.flush();
      co_await pauses.pause(reply.delay);
    }
    finish_request(session, reply.response);
    trace.response(trace_name(reply.response));
    if (auto failure = co_await write_response(stream, reply.response)) co_return to_broker_error(*failure);
  }
}

asio::awaitable<void> serve_client(std::unique_ptr<Stream> stream, ClientShares shares) {
  if (auto failure = co_await client_loop(*stream, *shares.session, *shares.account, *shares.pauses)) {
    report("client loop failed: " + failure->display());
  }
}

}  // namespace lobby
