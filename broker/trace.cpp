// Line output through stdio, flushed per write because standard output is often a pipe or a file.
#include "trace.h"

#include <cstdio>

namespace lobby {
namespace {

void write_out(std::FILE *stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Trace::request(std::string_view name) { pending_.assign("req: ").append(name).push_back('\n'); }

void Trace::flush() {
  if (pending_.empty()) return;
  write_out(stdout, pending_);
  pending_.clear();
}

void Trace::response(std::string_view name) {
  pending_.append("resp: ").append(name).push_back('\n');
  flush();
}

void report(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_out(stderr, text);
}

}  // namespace lobby
