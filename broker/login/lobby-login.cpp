// lobby-login: a small login front-end for the broker at $LOBBYD_SOCK. It creates a session for a user,
// answers each prompt (from -a arguments first, then from the terminal with echo off for secret
// prompts, or from standard input), and after a successful login asks the broker to start a session.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/connection.h"

namespace lobby {
namespace {

constexpr int status_started = 0;
constexpr int status_refused = 1;
constexpr int status_trouble = 2;

constexpr char usage[] =
    "usage: lobby-login [-a ANSWER]... [-e NAME=VALUE]... USER [COMMAND [ARG]...]\n"
    "Logs USER in through the broker socket named by LOBBYD_SOCK. Prompts are answered from the -a\n"
    "answers in order, then from the terminal (hidden for secret prompts) or standard input. After a\n"
    "successful login the broker is asked to start COMMAND (default: $SHELL, or sh) with the -e\n"
    "variables. Exit status: 0 session started, 1 login refused or session not started, 2 trouble.\n";

struct Options {
  std::vector<std::string> answers;
  std::vector<std::string> env;
  std::string user;
  std::vector<std::string> command;
};

std::optional<Options> parse_options(int argc, char **argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if ((word == "-a" || word == "-e") && i + 1 < argc) {
      (word == "-a" ? options.answers : options.env).push_back(argv[++i]);
    } else if (!word.empty() && word[0] == '-') {
      return std::nullopt;
    } else {
      break;
    }
  }
  if (i >= argc) return std::nullopt;
  options.user = argv[i++];
  options.command.assign(argv + i, argv + argc);
  if (options.command.empty()) {
    const char *shell = std::getenv("SHELL");
    options.command.push_back(shell && *shell ? shell : "sh");
  }
  return options;
}

// Answers to prompts: given ones first, then typed ones.
class Answerer {
 public:
  explicit Answerer(std::vector<std::string> given) : given_(std::move(given)) {}

  // The answer, or nothing when the input has ended.
  std::optional<std::string> answer(const AuthMessage &prompt) {
    bool secret = prompt.auth_message_type == AuthMessageType::secret;
    if (next_ < given_.size()) {
      std::cout << prompt.auth_message << " (answered from the command line)" << std::endl;
      return given_[next_++];
    }
    return typed(prompt.auth_message, secret);
  }

 private:
  static std::optional<std::string> typed(const std::string &prompt, bool secret) {
    std::FILE *terminal = std::fopen("/dev/tty", "r+e");
    std::FILE *in = terminal ? terminal : stdin;
    std::FILE *out = terminal ? terminal : stdout;
    std::fprintf(out, "%s ", prompt.c_str());
    std::fflush(out);
    termios saved{};
    bool hidden = secret && ::tcgetattr(fileno(in), &saved) == 0;
    if (hidden) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fileno(in), TCSAFLUSH, &quiet);
    }
    std::optional<std::string> line;
    char *text = nullptr;
    std::size_t room = 0;
    ssize_t length = ::getline(&text, &room, in);
    if (length >= 0) {
      line.emplace(text, static_cast<std::size_t>(length));
      if (!line->empty() && line->back() == '\n') line->pop_back();
    }
    std::free(text);
    if (hidden) {
      ::tcsetattr(fileno(in), TCSAFLUSH, &saved);
      std::fputc('\n', out);
    }
    if (!terminal && !hidden) std::fputc('\n', out);
    if (terminal) std::fclose(terminal);
    return line;
  }

  std::vector<std::string> given_;
  std::size_t next_ = 0;
};

// One request and its response; a transport or protocol failure ends the program.
Response exchange(Connection &connection, const Request &request) {
  std::optional<CodecError> failure = connection.send(request);
  if (!failure) {
    auto response = connection.receive();
    if (response) return response.value();
    failure = response.error();
  }
  std::cerr << "lobby-login: " << to_broker_error(*failure).display() << std::endl;
  std::exit(status_trouble);
}

int log_in(Connection &connection, const Options &options) {
  Answerer answerer(options.answers);
  Response response = exchange(connection, CreateSession{options.user});
  for (;;) {
    if (std::holds_alternative<Success>(response)) break;
    if (const auto *error = std::get_if<Error>(&response)) {
      std::cout << "login failed: " << error->description << std::endl;
      return status_refused;
    }
    const auto &prompt = std::get<AuthMessage>(response);
    std::optional<std::string> reply;
    switch (prompt.auth_message_type) {
      case AuthMessageType::info: std::cout << prompt.auth_message << std::endl; break;
      case AuthMessageType::error: std::cerr << prompt.auth_message << std::endl; break;
      default:
        reply = answerer.answer(prompt);
        if (!reply) {
          exchange(connection, CancelSession{});
          std::cout << "login abandoned: no answer to \"" << prompt.auth_message << "\"" << std::endl;
          return status_refused;
        }
    }
    response = exchange(connection, PostAuthMessageResponse{reply});
  }
  std::cout << "login succeeded" << std::endl;
  std::cout << "starting session: " << options.command.front() << std::endl;
  response = exchange(connection, StartSession{options.command, options.env});
  if (const auto *error = std::get_if<Error>(&response)) {
    std::cout << "session not started: " << error->description << std::endl;
    return status_refused;
  }
  std::cout << "session started" << std::endl;
  return status_started;
}

}  // namespace
}  // namespace lobby

int main(int argc, char **argv) {
  auto options = lobby::parse_options(argc, argv);
  if (!options) {
    std::cerr << lobby::usage;
    return lobby::status_trouble;
  }
  const char *socket_path = std::getenv("LOBBYD_SOCK");
  if (!socket_path || !*socket_path) {
    std::cerr << "lobby-login: LOBBYD_SOCK is not set" << std::endl;
    return lobby::status_trouble;
  }
  auto connection = lobby::Connection::open(socket_path);
  if (!connection) {
    std::cerr << "lobby-login: cannot connect to " << socket_path << ": " << connection.error() << std::endl;
    return lobby::status_trouble;
  }
  return lobby::log_in(connection.value(), *options);
}
