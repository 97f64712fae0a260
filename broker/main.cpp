// lobby-mock: a stand-in login-session broker. Creates its socket in the working directory, starts the
// front-end named on the command line through the shell, and answers it; everything runs on the main
// thread, in one event loop.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "child.h"
#include "listener.h"
#include "memory_reserve.h"
#include "broker/payload_budget.h"
#include "protocol/framing.h"
#include "broker/session.h"
#include "startup.h"
#include "trace.h"

namespace lobby {
namespace {

constexpr std::size_t payload_budget_bytes = std::size_t{LOBBY_PAYLOAD_BUDGET_MIB} * 1024 * 1024;

StartupStop broker_failure(const BrokerError &error) { return {"error: " + error.display(), failure_status}; }

// The start-up steps and the accept loop; gives how the program ends.
StartupStop run(asio::io_context &io, int argc, char **argv) {
  auto places = find_places();
  if (!places) return places.error();
  ::setenv(socket_variable_name, places.value().socket_variable.c_str(), 1);
  ::unlink(places.value().socket_path.c_str());
  auto listener = open_listener(io, places.value().socket_path);
  if (!listener) return broker_failure(listener.error());
  auto command = command_text(argc, argv);
  if (!command) return command.error();
  if (auto failure = launch_child(io, command.value(), places.value().child_directory)) {
    return broker_failure(*failure);
  }
  // Only now: the child keeps the limits the broker was given.
  raise_descriptor_limit();

  ClientShares shares{std::make_shared<SessionState>(),
                      std::make_shared<const TestAccount>(built_in_account()),
                      std::make_shared<PayloadBudget>(payload_budget_bytes, max_frame_length, first_payload_room),
                      std::make_shared<HangupWatch>(io.get_executor()), std::make_shared<Connections>()};
  std::optional<BrokerError> ended;
  asio::co_spawn(io, accept_loop(listener.value(), std::move(shares)),
                 [&](std::exception_ptr thrown, BrokerError error) {
                   ended = thrown ? BrokerError::message("accept: the accept loop failed") : std::move(error);
                   io.stop();
                 });
  // Memory running out where Asio cannot hand the exception to a task (posting a finished task's
  // completion, say) comes out of run(), alone or, when it happened more than once in one turn, as
  // multiple_exceptions: nothing else of ours throws. That task is gone with it; the loop goes on.
  for (bool stopped = false; !stopped;) {
    try {
      io.run();
      stopped = true;
    } catch (const std::bad_alloc &) {
    } catch (const asio::multiple_exceptions &) {
    }
  }
  return broker_failure(ended.value_or(BrokerError::message("accept: the event loop stopped")));
}

// The event loop lives only in here, so that every connection is closed before the final line is
// written.
int serve(int argc, char **argv) {
  std::optional<asio::io_context> io;
  try {
    // Everything runs on this one thread, so the loop's internal locking is pure cost.
    io.emplace(ASIO_CONCURRENCY_HINT_UNSAFE);
    // A timer brings up the readiness and timer machinery now, so that failing to create it stops
    // start-up here rather than surfacing in the middle of it.
    asio::steady_timer probe(*io);
  } catch (const std::exception &error) {
    report(std::string("error: cannot create the event loop: ") + error.what());
    return stop_status;
  }
  StartupStop end = run(*io, argc, argv);
  io.reset();
  report(end.line);
  return end.status;
}

}  // namespace
}  // namespace lobby

int main(int argc, char **argv) {
  if (auto text = lobby::help_or_version(argc, argv)) {
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : lobby::failure_status;
  }
  lobby::reserve_standard_descriptors();
  lobby::memory_reserve::install();
  ::signal(SIGPIPE, SIG_IGN);
  return lobby::serve(argc, argv);
}
