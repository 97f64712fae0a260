// Starting a program in the background in a given directory, with its standard streams redirected and
// no other descriptors passed on; shared by the black-box tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lobby {

// Runs argv (argv[0] searched in PATH) in directory with standard input from /dev/null and standard
// output and error appended to the given files (output to out_fd instead, when one is given); gives
// the pid, or throws. The process leads a process group of its own, so that kill(-pid, ...) ends it
// together with everything it started.
pid_t spawn_in(const std::string &directory, const std::vector<std::string> &argv,
               const std::string &out_path, const std::string &err_path, int out_fd = -1);

}  // namespace lobby
