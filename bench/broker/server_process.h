// A server under test, started in a fresh directory and stopped at the end, with its resident memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lobby::bench {

class ServerProcess {
 public:
  // Runs argv in a new temporary directory with standard output and error sent to /dev/null, and waits
  // until its socket "lobbyd.sock" there accepts connections.
  explicit ServerProcess(std::vector<std::string> argv);
  ~ServerProcess();
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  const std::string &socket_path() const { return socket_; }
  const std::string &directory() const { return directory_; }
  pid_t pid() const { return pid_; }
  bool running();
  // Processor time used so far (user and system), in seconds.
  double cpu_seconds() const;

 private:
  std::string directory_;
  std::string socket_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace lobby::bench
