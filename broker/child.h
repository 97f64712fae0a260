// Starting the front-end through the shell and collecting its exit status without blocking.
#pragma once

#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "broker/broker_error.h"

namespace lobby {

// Runs "sh" "-c" command in directory with the broker's environment; the exit status is later
// collected by the event loop and ignored.
std::optional<BrokerError> launch_child(asio::io_context &io, const std::string &command,
                                        const std::string &directory);

}  // namespace lobby
