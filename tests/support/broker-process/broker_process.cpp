// Background broker processes for the black-box tests.
#include "testing/broker_process.h"

#include <gtest/gtest.h>

#include "broker/account.h"
#include "testing/background.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lobby::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

template <class Check>
bool wait_until(Check check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<pid_t> children_of(pid_t parent, bool zombies_only) {
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> found;
  pid_t child;
  while (list >> child) {
    std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombies_only || zombie) found.push_back(child);
  }
  return found;
}

}  // namespace

BrokerProcess::BrokerProcess(const std::string &directory, const std::vector<std::string> &words,
                             const std::vector<std::string> &prefix, int out_fd)
    : directory_(directory), out_path_(logs_ / "broker.out"), err_path_(logs_ / "broker.err") {
  std::vector<std::string> argv = prefix;
  argv.push_back(LOBBY_MOCK_PATH);
  argv.insert(argv.end(), words.begin(), words.end());
  pid_ = spawn_in(directory, argv, out_path_, err_path_, out_fd);
}

BrokerProcess::~BrokerProcess() {
  // The whole group: the broker's front-end and whatever that started go with it.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::waitpid(pid_, nullptr, 0);
}

Connection BrokerProcess::connect() {
  std::optional<Connection> connection;
  std::string last_error;
  wait_until(
      [&] {
        auto attempt = Connection::open(directory_ + "/lobbyd.sock");
        if (attempt)
          connection.emplace(std::move(attempt.value()));
        else
          last_error = attempt.error();
        return connection.has_value();
      },
      10s);
  if (!connection) throw std::runtime_error("cannot connect to the broker: " + last_error);
  return std::move(*connection);
}

std::string BrokerProcess::out() const { return slurp(out_path_); }
std::string BrokerProcess::err() const { return slurp(err_path_); }

bool BrokerProcess::wait_for_out(const std::string &text, std::chrono::seconds timeout) const {
  return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool BrokerProcess::wait_for_err(const std::string &text, std::chrono::seconds timeout) const {
  return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

bool BrokerProcess::running() {
  if (reaped_) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int BrokerProcess::wait_for_exit() {
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BrokerProcess::signal(int number) { ::kill(pid_, number); }

std::vector<pid_t> BrokerProcess::zombie_children() const { return children_of(pid_, true); }
std::vector<pid_t> BrokerProcess::children() const { return children_of(pid_, false); }

Response exchange(Connection &connection, const Request &request) {
  if (auto failure = connection.send(request)) throw std::runtime_error("send: " + failure->text);
  auto response = connection.receive();
  if (response) return response.value();
  const CodecError &failure = response.error();
  throw std::runtime_error(failure.kind == CodecError::Kind::EndOfStream ? "receive: the broker hung up"
                                                                         : "receive: " + failure.text);
}

const Response password_prompt = AuthMessage{AuthMessageType::secret, "Password:"};
const Response question = AuthMessage{AuthMessageType::visible, "7 + 2:"};

void expect_serving(BrokerProcess &broker) {
  Connection probe = broker.connect();
  EXPECT_EQ(exchange(probe, CancelSession{}), Response{Success{}});
}

void log_in(Connection &connection) {
  ASSERT_EQ(exchange(connection, CreateSession{build_settings::test_user_name}), password_prompt);
  ASSERT_EQ(exchange(connection, PostAuthMessageResponse{build_settings::test_password}), question);
  ASSERT_EQ(exchange(connection, PostAuthMessageResponse{build_settings::test_challenge_answer}),
            Response{Success{}});
}

std::string wait_for_file(const std::string &path, std::chrono::seconds timeout) {
  std::string contents;
  wait_until(
      [&] {
        contents = slurp(path);
        return !contents.empty() && contents.back() == '\n';
      },
      timeout);
  return contents;
}

std::vector<std::string> descriptor_limit(int limit) {
  return {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\""};
}

std::size_t open_descriptors(pid_t pid) {
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

}  // namespace lobby::testing
