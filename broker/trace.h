// The broker's output lines: trace lines on standard output, failure lines on standard error. Every line
// is out before the broker waits for anything.
#pragma once

#include <string>
#include <string_view>

namespace lobby {

// Trace lines of one request: the "req: " line is held only until the "resp: " line follows without a
// wait in between, so an immediate answer costs one write instead of two; the byte stream is the same.
class Trace {
 public:
  void request(std::string_view name);
  // Before a timed wait: the request's line must not sit in memory meanwhile.
  void flush();
  void response(std::string_view name);

 private:
  std::string pending_;
};

// One line on standard error.
void report(std::string_view line);

}  // namespace lobby
