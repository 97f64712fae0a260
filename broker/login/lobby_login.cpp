// lobby-login: a small login front-end for the broker at $LOBBYD_SOCK. It creates a session for a user,
// answers each prompt (from -a arguments first, then from the terminal with echo off for secret
// prompts, or from standard input), and after a successful login asks the broker to start a session.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/connection.h"
#include "lobby/result.h"
#include "lobby/utf8.h"

namespace lobby {
namespace {

constexpr int status_started = 0;
constexpr int status_refused = 1;
constexpr int status_trouble = 2;

constexpr char usage[] =
    "usage: lobby-login [-a ANSWER]... [-e NAME=VALUE]... USER [COMMAND [ARG]...]\n"
    "       lobby-login --help | --version\n"
    "Logs USER in through the broker socket named by LOBBYD_SOCK. The broker's session is shared by\n"
    "its clients, so whatever another client left in it is cancelled first. Prompts are answered from\n"
    "the -a answers in order, then from the terminal (hidden for secret prompts) or standard input,\n"
    "one line each (a carriage return before the line end is not part of the answer).\n"
    "On a terminal, what was typed ahead of a hidden prompt is discarded as the input is hidden, and\n"
    "what was typed after its answer is discarded as it is shown again: type each answer at its prompt.\n"
    "After a successful login the broker is asked to start COMMAND (default: $SHELL, or sh) with the\n"
    "-e variables.\n"
    "Exit status:\n"
    "  0  session started (also --help and --version)\n"
    "  1  login failed, login abandoned (no answer, or logged in by another client), or session not\n"
    "     started\n"
    "  2  usage, a text (argument or typed answer) that is not UTF-8, no LOBBYD_SOCK, connection or\n"
    "     protocol trouble\n"
    "A signal that ends it ends it as that signal does; one that was ignored stays ignored.\n";

struct Options {
  std::vector<std::string> answers;
  std::vector<std::string> env;
  std::string user;
  std::vector<std::string> command;
};

// What the command line asks for: a login, the usage, or nothing sensible (with what is wrong, or
// nothing when the usage says it).
struct Parsed {
  enum class What { log_in, help, version, bad } what;
  Options options;
  std::string problem;
};

// Every text goes to the broker in JSON, which carries only UTF-8.
std::string answer_not_utf8(std::size_t number) {
  return "answer " + std::to_string(number) + " is not valid UTF-8";
}

std::optional<std::string> not_utf8(const Options &options) {
  if (!valid_utf8(options.user)) return "the user name is not valid UTF-8";
  for (std::size_t i = 0; i < options.answers.size(); ++i) {
    if (!valid_utf8(options.answers[i])) return answer_not_utf8(i + 1);
  }
  for (const std::string &variable : options.env) {
    if (!valid_utf8(variable)) return "an -e variable is not valid UTF-8";
  }
  for (const std::string &word : options.command) {
    if (!valid_utf8(word)) return "a word of the command is not valid UTF-8";
  }
  return std::nullopt;
}

Parsed parse_options(int argc, char **argv) {
  Parsed parsed{Parsed::What::log_in, {}, {}};
  Options &options = parsed.options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "--help" || word == "--version") {
      parsed.what = word == "--help" ? Parsed::What::help : Parsed::What::version;
      return parsed;
    }
    if ((word == "-a" || word == "-e") && i + 1 < argc) {
      (word == "-a" ? options.answers : options.env).push_back(argv[++i]);
    } else if (!word.empty() && word[0] == '-') {
      parsed.what = Parsed::What::bad;
      return parsed;
    } else {
      break;
    }
  }
  if (i >= argc) {
    parsed.what = Parsed::What::bad;
    return parsed;
  }
  options.user = argv[i++];
  options.command.assign(argv + i, argv + argc);
  if (options.command.empty()) {
    const char *shell = std::getenv("SHELL");
    options.command.push_back(shell && *shell ? shell : "sh");
  }
  if (auto problem = not_utf8(options)) {
    parsed.what = Parsed::What::bad;
    parsed.problem = *problem;
  }
  return parsed;
}

// The terminal whose echo is off, its settings before and while hidden, for the signal handlers.
volatile sig_atomic_t hidden_terminal = -1;
termios settings_before_hiding{};
termios settings_while_hiding{};

extern "C" void restore_terminal_and_end(int number) {
  if (hidden_terminal >= 0) ::tcsetattr(hidden_terminal, TCSAFLUSH, &settings_before_hiding);
  // The handler was reset to the default action on entry: the signal now ends the program as it would
  // have without us.
  ::raise(number);
}

extern "C" void hide_again(int) {
  int saved = errno;
  // Typed while the program was stopped, and maybe shown: not part of the answer.
  if (hidden_terminal >= 0) ::tcsetattr(hidden_terminal, TCSAFLUSH, &settings_while_hiding);
  errno = saved;
}

// A handler that ends the program is reset to the default action on entry; the others return, and the
// read they interrupted goes on.
void catch_signal(int number, void (*handler)(int), bool ends) {
  struct sigaction catching {};
  catching.sa_handler = handler;
  catching.sa_flags = ends ? SA_RESETHAND : SA_RESTART;
  sigemptyset(&catching.sa_mask);
  ::sigaction(number, &catching, nullptr);
}

// A stop from the terminal: the settings go back for the shell, the program stops as it would have
// without us, and once continued the input is hidden again (also when the stop was discarded, as it
// is in a process group without a shell to continue it).
extern "C" void restore_terminal_and_stop(int number) {
  int saved = errno;
  if (hidden_terminal >= 0) ::tcsetattr(hidden_terminal, TCSAFLUSH, &settings_before_hiding);
  ::signal(number, SIG_DFL);
  ::raise(number);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, number);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the stop happens here
  catch_signal(number, restore_terminal_and_stop, false);
  hide_again(number);
  errno = saved;
}

// Echo off on a terminal for as long as it lives. A signal that ends or stops the program meanwhile
// puts the settings back first, and continuing hides the input again; a signal that was ignored stays
// ignored.
class HiddenInput {
 public:
  struct Catch {
    int number;
    void (*handler)(int);
    bool ends;
  };
  static constexpr std::array<Catch, 6> catches{{{SIGINT, restore_terminal_and_end, true},
                                                 {SIGTERM, restore_terminal_and_end, true},
                                                 {SIGHUP, restore_terminal_and_end, true},
                                                 {SIGQUIT, restore_terminal_and_end, true},
                                                 {SIGTSTP, restore_terminal_and_stop, false},
                                                 {SIGCONT, hide_again, false}}};

  explicit HiddenInput(int fd) {
    if (::tcgetattr(fd, &settings_before_hiding) != 0) return;
    settings_while_hiding = settings_before_hiding;
    settings_while_hiding.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    for (std::size_t i = 0; i < catches.size(); ++i) {
      ::sigaction(catches[i].number, nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN)
        catch_signal(catches[i].number, catches[i].handler, catches[i].ends);
    }
    hidden_terminal = fd;
    ::tcsetattr(fd, TCSAFLUSH, &settings_while_hiding);
  }
  HiddenInput(const HiddenInput &) = delete;
  HiddenInput &operator=(const HiddenInput &) = delete;
  ~HiddenInput() {
    if (hidden_terminal < 0) return;
    ::tcsetattr(hidden_terminal, TCSAFLUSH, &settings_before_hiding);
    hidden_terminal = -1;
    for (std::size_t i = 0; i < catches.size(); ++i) ::sigaction(catches[i].number, &previous_[i], nullptr);
  }

  bool hiding() const { return hidden_terminal >= 0; }

 private:
  std::array<struct sigaction, catches.size()> previous_{};
};

// A line from in, without its line end; nothing when the input has ended.
std::optional<std::string> read_line(std::FILE *in) {
  std::optional<std::string> line;
  char *text = nullptr;
  std::size_t room = 0;
  ssize_t length = ::getline(&text, &room, in);
  if (length >= 0) {
    line.emplace(text, static_cast<std::size_t>(length));
    if (!line->empty() && line->back() == '\n') line->pop_back();
    // A line end typed or sent as CR LF.
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  std::free(text);
  return line;
}

// Answers to prompts: given ones first, then typed ones.
class Answerer {
 public:
  explicit Answerer(std::vector<std::string> given) : given_(std::move(given)) {}

  // The answer, or nothing when the input has ended.
  std::optional<std::string> answer(const AuthMessage &prompt) {
    bool secret = prompt.auth_message_type == AuthMessageType::secret;
    ++answered_;
    if (answered_ <= given_.size()) {
      std::cout << prompt.auth_message << " (answered from the command line)" << std::endl;
      return given_[answered_ - 1];
    }
    return typed(prompt.auth_message, secret);
  }
  // The number of the last answer, counting those given on the command line.
  std::size_t answered() const { return answered_; }

 private:
  static std::optional<std::string> typed(const std::string &prompt, bool secret) {
    std::FILE *terminal = std::fopen("/dev/tty", "r+e");
    std::FILE *in = terminal ? terminal : stdin;
    std::FILE *out = terminal ? terminal : stdout;
    std::fprintf(out, "%s ", prompt.c_str());
    std::fflush(out);
    std::optional<HiddenInput> hiding;
    if (secret) hiding.emplace(fileno(in));
    bool hidden = hiding && hiding->hiding();
    std::optional<std::string> line = read_line(in);
    hiding.reset();
    // The typed line end was not echoed (or not typed at all).
    if (hidden || !terminal) std::fputc('\n', out);
    if (terminal) std::fclose(terminal);
    return line;
  }

  std::vector<std::string> given_;
  std::size_t answered_ = 0;
};

std::string trouble_text(const CodecError &failure) {
  switch (failure.kind) {
    case CodecError::Kind::Serialization:
      return "protocol error: " + failure.text;
    case CodecError::Kind::Io:
      return "i/o error: " + failure.text;
    case CodecError::Kind::EndOfStream:
      break;
  }
  return "the broker closed the connection";
}

// One request and its response; a transport or protocol failure ends the program.
Response exchange(Connection &connection, const Request &request) {
  std::optional<CodecError> failure = connection.send(request);
  if (!failure) {
    auto response = connection.receive();
    if (response) return response.value();
    failure = response.error();
  }
  std::cerr << "lobby-login: " << trouble_text(*failure) << std::endl;
  std::exit(status_trouble);
}

// What a prompt asks of the user: the answer to send, nothing for a message that only informs, or
// the program's status when the login ends here (the session is cancelled first).
Result<std::optional<std::string>, int> reply_to(const AuthMessage &prompt, Answerer &answerer,
                                                 Connection &connection) {
  switch (prompt.auth_message_type) {
    case AuthMessageType::info:
      std::cout << prompt.auth_message << std::endl;
      return std::optional<std::string>();
    case AuthMessageType::error:
      std::cerr << prompt.auth_message << std::endl;
      return std::optional<std::string>();
    default:
      break;
  }
  std::optional<std::string> reply = answerer.answer(prompt);
  if (!reply) {
    exchange(connection, CancelSession{});
    std::cout << "login abandoned: no answer to \"" << prompt.auth_message << "\"" << std::endl;
    return status_refused;
  }
  if (!valid_utf8(*reply)) {
    // The user name the session holds is ours: it must not stay for the next client.
    exchange(connection, CancelSession{});
    std::cerr << "lobby-login: " << answer_not_utf8(answerer.answered()) << std::endl;
    return status_trouble;
  }
  return reply;
}

// After a login of our own: the command's session, and the program's status.
int start_session(Connection &connection, const Options &options) {
  std::cout << "login succeeded" << std::endl;
  std::cout << "starting session: " << options.command.front() << std::endl;
  Response response = exchange(connection, StartSession{options.command, options.env});
  if (const auto *error = std::get_if<Error>(&response)) {
    std::cout << "session not started: " << error->description << std::endl;
    return status_refused;
  }
  std::cout << "session started" << std::endl;
  return status_started;
}

int log_in(Connection &connection, const Options &options) {
  Answerer answerer(options.answers);
  // The session is shared: a login that another client finished or left half-way must not count as
  // ours, nor take our answers out of turn.
  exchange(connection, CancelSession{});
  Response response = exchange(connection, CreateSession{options.user});
  bool answered = false;
  while (!std::holds_alternative<Success>(response)) {
    if (const auto *error = std::get_if<Error>(&response)) {
      std::cout << "login failed: " << error->description << std::endl;
      return status_refused;
    }
    auto reply = reply_to(std::get<AuthMessage>(response), answerer, connection);
    if (!reply) return reply.error();
    answered = answered || reply.value().has_value();
    response = exchange(connection, PostAuthMessageResponse{std::move(reply.value())});
  }
  if (!answered) {
    // Between our cancel and our create another client completed a login of the shared session.
    exchange(connection, CancelSession{});
    std::cout << "login abandoned: the session was logged in by another client before any answer"
              << std::endl;
    return status_refused;
  }
  return start_session(connection, options);
}

}  // namespace
}  // namespace lobby

int main(int argc, char **argv) {
  auto parsed = lobby::parse_options(argc, argv);
  switch (parsed.what) {
    case lobby::Parsed::What::help:
      std::cout << lobby::usage;
      return std::cout.flush() ? 0 : lobby::status_trouble;
    case lobby::Parsed::What::version:
      std::cout << "lobby-login (kitbox) " LOBBY_VERSION "\n";
      return std::cout.flush() ? 0 : lobby::status_trouble;
    case lobby::Parsed::What::bad:
      if (parsed.problem.empty())
        std::cerr << lobby::usage;
      else
        std::cerr << "lobby-login: " << parsed.problem << std::endl;
      return lobby::status_trouble;
    case lobby::Parsed::What::log_in:
      break;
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
  return lobby::log_in(connection.value(), parsed.options);
}
