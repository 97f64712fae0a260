// A blocking client connection to the broker, for front-ends and tests: one request out, one response
// back, in turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "lobby/result.h"

namespace lobby {

class Connection {
 public:
  // Connects to the broker socket at path; the error is the system error text.
  static Result<Connection, std::string> open(const std::string &path);

  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&other) noexcept;
  ~Connection();

  std::optional<CodecError> send(const Request &request);
  // Any bytes, framed or not: lets tests send what a well-behaved client would not.
  std::optional<CodecError> send_bytes(std::string_view bytes);
  Result<Response, CodecError> receive();
  Result<std::string, CodecError> receive_frame();
  // Half-closes the sending side, so the broker sees the end of the stream.
  void finish_sending();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lobby
