// Line output through stdio, flushed per line because stdout is often a pipe or a file.
#include "trace.h"

#include <cstdio>
#include <string>

namespace lobby {
namespace {

void write_line(std::FILE *stream, std::string_view first, std::string_view second) {
  std::string line;
  line.reserve(first.size() + second.size() + 1);
  line.append(first).append(second).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void trace(std::string_view prefix, std::string_view name) { write_line(stdout, prefix, name); }

void report(std::string_view line) { write_line(stderr, line, {}); }

}  // namespace lobby
