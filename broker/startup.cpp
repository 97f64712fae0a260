// Start-up steps; their order matters: the socket and the variable exist before the command words are
// looked at.
#include "startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "broker/broker_error.h"
#include "lobby/system_error.h"
#include "lobby/utf8.h"

namespace lobby {
namespace {

// getcwd and realpath, given a null buffer, return malloc memory, which must go back through free
// rather than delete.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

constexpr char usage[] =
    "usage: lobby-mock WORD...\n"
    "       lobby-mock --help | --version\n"
    "Creates the broker socket lobbyd.sock in the working directory (only its owner may connect),\n"
    "runs the WORDs, joined with spaces, as \"sh -c TEXT\" there with LOBBYD_SOCK naming the socket,\n"
    "and answers the login requests of every client that connects, for ever. Standard output gets a\n"
    "\"req:\" and a \"resp:\" line for each request, standard error \"client loop failed: ...\" when\n"
    "a connection ends in an error and \"error: ...\" when the broker stops.\n"
    "A single word --help or --version prints this text or the version; any other words, also ones\n"
    "that begin with \"-\", are the command.\n"
    "Exit status: 1 after an error (\"error: ...\"), 101 when start-up stops (\"need argument\" when\n"
    "there are no words); otherwise it runs until a signal ends it.\n";

// Adds a slash only where one is lacking: "/run" gives "/run/lobbyd.sock", while "/" gives
// "/lobbyd.sock".
std::string join_path(const std::string &directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::optional<std::string> help_or_version(int argc, char **argv) {
  if (argc != 2) return std::nullopt;
  std::string_view word = argv[1];
  if (word == "--help") return usage;
  if (word == "--version") return std::string("lobby-mock (kitbox) ") + LOBBY_VERSION + "\n";
  return std::nullopt;
}

Result<Places, StartupStop> find_places() {
  CString working(::getcwd(nullptr, 0));
  if (!working) {
    // A broker error, hence status 1; the later stops in this function use 101.
    return StartupStop{"error: " + BrokerError::io(system_error_text(errno)).display(), failure_status};
  }
  // Resolves symbolic links, so this path can differ from the one getcwd returned.
  CString canonical(::realpath(working.get(), nullptr));
  if (!canonical) {
    return StartupStop{"error: the working directory has no canonical form: " + system_error_text(errno),
                       stop_status};
  }
  if (!valid_utf8(canonical.get())) {
    return StartupStop{"error: the working directory is not valid UTF-8", stop_status};
  }
  Places places;
  places.child_directory = working.get();
  places.socket_variable = std::string(canonical.get()) + "/" + socket_name;
  places.socket_path = join_path(places.child_directory, socket_name);
  return places;
}

// For the arguments lobbyd, sway, -d the result is "sway -d"; the first invalid word ends the loop
// and is reported by its argv index, so sway would be word 1.
Result<std::string, StartupStop> command_text(int argc, char **argv) {
  if (argc < 2) return StartupStop{"need argument", stop_status};
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (!valid_utf8(argv[i])) {
      return StartupStop{"error: command word " + std::to_string(i) + " is not valid UTF-8", stop_status};
    }
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

// Best effort: if either call fails, the inherited limit stays and start-up goes on.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void reserve_standard_descriptors() {
  // Ascending order matters: by the time fd is tested, all lower numbers are in use, so open
  // returns exactly fd.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF means the descriptor is closed; an open one keeps its target.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Takes the lowest free number, which is fd. Close-on-exec, so the child finds it closed as before.
    if (::open("/dev/null", O_RDWR | O_CLOEXEC) == -1) break;
  }
}

}  // namespace lobby
