// -t on descriptors the program inherits: a pseudo-terminal, a regular file, a closed number.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "test_runner.h"

namespace {

// Both ends stay open (and are inherited) while the program runs.
struct pseudo_terminal {
  int master = -1;
  int slave = -1;
  ~pseudo_terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

}  // namespace

TEST(Terminal, InheritedDescriptors) {
  pseudo_terminal pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0) GTEST_SKIP() << "no pseudo-terminals here: " << strerror(errno);
  ASSERT_EQ(grantpt(pty.master), 0);
  ASSERT_EQ(unlockpt(pty.master), 0);
  const char *slave_name = ptsname(pty.master);
  ASSERT_NE(slave_name, nullptr);
  pty.slave = open(slave_name, O_RDWR | O_NOCTTY);
  ASSERT_GE(pty.slave, 0) << slave_name << ": " << strerror(errno);

  int file = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(file, 0);
  int unused = dup(file);
  ASSERT_GE(unused, 0);
  close(unused);

  std::string terminal = std::to_string(pty.slave);
  expect_cases({
      {{"-t", terminal}, 0, ""},
      {{"-t", " " + terminal + " "}, 0, ""},
      {{"-t", "+" + terminal}, 0, ""},
      {{"-t", "000" + terminal}, 0, ""},
      // Numbers past the descriptor range are false, also where they would wrap around to it.
      {{"-t", std::to_string((1ULL << 32) + pty.slave)}, 1, ""},
      {{"-t", std::to_string((1ULL << 31) + pty.slave)}, 1, ""},
      {{"!", "-t", terminal}, 1, ""},
      {{"-t", std::to_string(file)}, 1, ""},
      {{"-t", std::to_string(unused)}, 1, ""},
      {{"-t", "0"}, 1, ""},  // a pipe from the test runner
      {{"-t", terminal + "x"}, 2, "invalid integer '" + terminal + "x'"},
  });
  close(file);
}
