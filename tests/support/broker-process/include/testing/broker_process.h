// A lobby-mock running in the background for one test: started in a directory with a command, its
// standard output and error kept in files, killed at the end together with the processes it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "protocol/connection.h"
#include "testing/temp_dir.h"

namespace lobby::testing {

class BrokerProcess {
 public:
  // Starts `lobby-mock words...` in directory; prefix words (e.g. {"sh", "-c", "ulimit -n 20; exec \"$0\"
  // \"$@\""}) run before the broker itself. With out_fd, standard output goes there, not to out().
  BrokerProcess(const std::string &directory, const std::vector<std::string> &words,
                const std::vector<std::string> &prefix = {}, int out_fd = -1);
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess &) = delete;
  BrokerProcess &operator=(const BrokerProcess &) = delete;

  pid_t pid() const { return pid_; }
  // Connects to the broker's socket, waiting for the listener to appear.
  Connection connect();
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds text; false after the timeout.
  bool wait_for_out(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_err(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(10)) const;
  bool running();
  // Waits for the broker to end; gives its exit status (128 + signal when a signal ended it).
  int wait_for_exit();
  void signal(int number);
  // The broker's children that are zombies.
  std::vector<pid_t> zombie_children() const;
  std::vector<pid_t> children() const;

 private:
  kitbox::testing::temp_dir logs_;
  std::string directory_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Prefix words for BrokerProcess that start the broker with at most limit open descriptors.
std::vector<std::string> descriptor_limit(int limit);

// The number of descriptors a process has open.
std::size_t open_descriptors(pid_t pid);

// One request and its response; a failure of either throws.
Response exchange(Connection &connection, const Request &request);

// The broker kept serving: a fresh client still gets an answer (a test failure if not).
void expect_serving(BrokerProcess &broker);

// The prompts of a login, and a whole login with the built-in account (a test failure if it fails).
extern const Response password_prompt;
extern const Response question;
void log_in(Connection &connection);

// Waits for a file to appear and hold a complete last line; gives its contents.
std::string wait_for_file(const std::string &path, std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace lobby::testing
