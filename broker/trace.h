// The broker's output lines: trace lines on standard output, failure lines on standard error, each
// written out as soon as it is complete.
#pragma once

#include <string_view>

namespace lobby {

// "req: <name>" / "resp: <name>"
void trace(std::string_view prefix, std::string_view name);

// One line on standard error.
void report(std::string_view line);

}  // namespace lobby
