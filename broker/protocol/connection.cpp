// Blocking socket I/O through the same frame reader the broker uses.
#include "protocol/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "kitbox/unique_fd.h"
#include "protocol/framing.h"
#include "protocol/json_codec.h"
#include "lobby/system_error.h"

namespace lobby {

// Carries framed requests and responses over one Unix stream socket, blocking until each call is
// done. A request is encoded, framed and handed to send_bytes, while receive takes one payload
// from receive_frame and decodes it. Both directions use the descriptor that open connected and
// the destructor closes. Each receive_frame call can start a fresh reader because the reader never
// asks for bytes beyond its own frame.
Result<Connection, std::string> Connection::open(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, so the zeroed address keeps a terminating NUL: a 108-byte sun_path
  // takes at most 107 characters.
  if (path.size() >= sizeof address.sun_path) return system_error_text(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  kitbox::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return system_error_text(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    return system_error_text(errno);
  }
  return Connection(fd.release());
}

Connection::Connection(Connection &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
  // The descriptor held before goes to other and is closed when other is destroyed, not here.
  std::swap(fd_, other.fd_);
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<CodecError> Connection::send(const Request &request) {
  return send_bytes(encode_frame(encode_request(request)));
}

std::optional<CodecError> Connection::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CodecError::io(system_error_text(errno));
    if (n == 0) return CodecError::io("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

Result<std::string, CodecError> Connection::receive_frame() {
  FrameReader reader;
  while (!reader.frame_complete()) {
    std::span<char> room = reader.next_read();
    ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CodecError::io(system_error_text(errno));
    // The room is never empty while the frame is incomplete, so zero means the peer closed.
    if (n == 0) return reader.error_at_close();
    if (auto failure = reader.advance(static_cast<std::size_t>(n))) return *failure;
  }
  return reader.take_payload();
}

Result<Response, CodecError> Connection::receive() {
  auto payload = receive_frame();
  if (!payload) return payload.error();
  return decode_response(payload.value());
}

void Connection::finish_sending() { ::shutdown(fd_, SHUT_WR); }

}  // namespace lobby
