// Server processes for the benchmark.
#include "server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "bench/load.h"
#include "testing/background.h"

namespace lobby::bench {

ServerProcess::ServerProcess(std::vector<std::string> argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lobby-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  socket_ = directory_ + "/lobbyd.sock";
  for (std::string &word : argv) {
    if (word == "{socket}") word = socket_;
  }
  pid_ = spawn_in(directory_, argv, "/dev/null", "/dev/null");
  if (!wait_until_listening(socket_)) throw std::runtime_error(argv[0] + " did not start listening");
}

ServerProcess::~ServerProcess() {
  kill(-pid_, SIGKILL);  // with the front-end a broker started
  if (!reaped_) waitpid(pid_, nullptr, 0);
  // With an error code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

bool ServerProcess::running() {
  if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

double ServerProcess::cpu_seconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name may itself contain spaces or parentheses, so splitting starts two characters
  // past the last one, at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; user and system time are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second give 2.5 seconds.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace lobby::bench
