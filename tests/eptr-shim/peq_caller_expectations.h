// What the two suites that run peq-caller (the built one, and one built against an installed tree)
// expect of it: its output, and the line the dynamic loader writes when it binds the operator.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

namespace peqshim_test {

constexpr const char *operator_name = "_ZNSt15__exception_ptreqERKNS_13exception_ptrES2_";

// peq-caller's answers, one comparison a line.
constexpr const char *caller_output =
    "empty vs empty: equal\n"
    "exception vs itself: equal\n"
    "exception vs its copy: equal\n"
    "exception vs an equal exception: unequal\n"
    "exception vs empty: unequal\n";

// The path with every link resolved, as the loader names libraries; the path itself when it cannot.
inline std::string real_path(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// The LD_DEBUG=bindings line for the operator bound to library at version.
inline std::string operator_binding(const std::string &library, const std::string &version) {
  return " to " + real_path(library) + " [0]: normal symbol `" + operator_name + "' [" + version + "]";
}

}  // namespace peqshim_test
