// Child processes with captured output for the copy and backup tests.
#include "copy_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace install_copy_test {
namespace {

// Rewinds first, since the child wrote through duplicates of this descriptor and left the shared
// file offset at the end. Closes the file, so each stream can be read back once.
std::string slurp(FILE *file) {
  std::string text;
  rewind(file);
  char chunk[4096];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  fclose(file);
  return text;
}

}  // namespace

captured run_captured(const std::function<int()> &fn, const child_setup &setup) {
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    return {};
  }
  // Text still buffered here would be copied into the child by the fork and end up in the captured
  // output.
  fflush(stdout);
  fflush(stderr);
  int status = kitbox::testing::in_child([&] {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) return 126;
    if (setup.as_nobody && !kitbox::testing::drop_to_nobody()) return 125;
    int result = fn();
    fflush(stdout);
    fflush(stderr);
    return result;
  });
  captured result;
  // A status of 139 becomes signal 11 with status left at -1; an fn result of 128 or more would be
  // read the same way.
  if (status >= 128) {
    result.signal = status - 128;
  } else {
    result.status = status;
  }
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

std::string diagnostic(const std::string &message) {
  return std::string(program_invocation_short_name) + ": " + message + "\n";
}

// On failure the test goes on with an all-zero status.
struct stat status_of(const std::string &path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) ADD_FAILURE() << "lstat " << path << ": " << strerror(errno);
  return status;
}

}  // namespace install_copy_test
