// Requests are read, answered and written strictly in turn; a timed pause holds up only this connection.
#include "client_loop.h"

#include <malloc.h>

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "trace.h"

namespace lobby {

asio::awaitable<std::optional<BrokerError>> client_loop(Socket &socket, SessionState &session,
                                                        const TestAccount &account, PayloadBudget &budget,
                                                        HangupWatch *watch) {
  Trace trace;
  for (;;) {
    auto request = co_await read_request(socket, budget, watch);
    if (!request) {
      if (request.error().kind == CodecError::Kind::EndOfStream) co_return std::nullopt;
      co_return to_broker_error(request.error());
    }
    trace.request(trace_name(request.value()));
    Reply reply = handle_request(session, account, request.value());
    if (reply.delay.count() > 0) {
      trace.flush();
      asio::steady_timer pause(socket.get_executor(), reply.delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    finish_request(session, reply.response);
    trace.response(trace_name(reply.response));
    if (auto failure = co_await write_response(socket, reply.response)) co_return to_broker_error(*failure);
  }
}

void Connections::opened() { most_since_trim_ = std::max(most_since_trim_, ++open_); }

void Connections::closed() {
  if (pause_) pause_->cancel();
  // Trimming walks the heap: worth it only after many connections, not after each login.
  constexpr std::size_t trim_after = 256;
  if (--open_ == 0 && most_since_trim_ >= trim_after) {
    most_since_trim_ = 0;
    ::malloc_trim(0);
  }
}

asio::awaitable<void> serve_client(Socket socket, ClientShares shares) {
  shares.connections->opened();
  std::optional<BrokerError> failure;
  try {
    failure = co_await client_loop(socket, *shares.session, *shares.account, *shares.budget, shares.hangups.get());
  } catch (const std::exception &thrown) {
    failure = exception_error(thrown);
  }
  if (failure) report("client loop failed: " + failure->display());
  asio::error_code ignored;
  socket.close(ignored);
  shares.connections->closed();
}

}  // namespace lobby
