// The start-up steps before serving: where the broker lives, what it tells the child, and the command.
#pragma once

#include <optional>
#include <string>

#include "lobby/result.h"

namespace lobby {

// A way out of start-up: the line for standard error and the exit status.
struct StartupStop {
  std::string line;
  int status;
};

inline constexpr int stop_status = 101;   // start-up stops without a broker error
inline constexpr int failure_status = 1;  // a broker error ended the program

struct Places {
  std::string child_directory;  // the working directory as the system reports it
  std::string socket_path;      // where the listener is bound
  std::string socket_variable;  // the value of LOBBYD_SOCK: canonical directory + "/lobbyd.sock"
};

inline constexpr char socket_name[] = "lobbyd.sock";
inline constexpr char socket_variable_name[] = "LOBBYD_SOCK";

// The usage or the version text, when the only word is --help or --version; any other words are the
// command, even ones that begin with "-".
std::optional<std::string> help_or_version(int argc, char **argv);

Result<Places, StartupStop> find_places();

// The words after the program name, joined with single spaces.
Result<std::string, StartupStop> command_text(int argc, char **argv);

// Lets the broker keep as many connections as the hard descriptor limit allows; the child is started
// before, with the limits the broker inherited.
void raise_descriptor_limit();

// Fills a closed standard descriptor with /dev/null, so that no socket or event-loop descriptor takes
// its number and receives the trace or error lines meant for it.
void reserve_standard_descriptors();

}  // namespace lobby
