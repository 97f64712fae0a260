// Lines go out through write(2), each written whole before the broker goes on. Standard output and
// error are shared with the child, which may make them non-blocking: then the broker waits until the
// descriptor takes the rest of the line rather than dropping it. A reader that stops reading thus
// stops the broker, as a blocking descriptor would.
#include "trace.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lobby {
namespace {

void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;  // the line has nowhere to go, and nothing to be told on
    }
  }
}

}  // namespace

void Trace::request(std::string_view name) { pending_.assign("req: ").append(name).push_back('\n'); }

void Trace::flush() {
  if (pending_.empty()) return;
  write_whole(STDOUT_FILENO, pending_);
  pending_.clear();
}

void Trace::response(std::string_view name) {
  pending_.append("resp: ").append(name).push_back('\n');
  flush();
}

void report(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_whole(STDERR_FILENO, text);
}

}  // namespace lobby
