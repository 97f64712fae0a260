// The owner of a file descriptor (see unique_handle.h), with a close that reports its outcome.
#pragma once

#include <unistd.h>

#include "kitbox/unique_handle.h"

namespace kitbox {

struct descriptor_traits {
  using handle = int;
  static constexpr int empty = -1;
  static bool holds(int fd) { return fd >= 0; }
  static void give_back(int fd) { ::close(fd); }
};

class unique_fd : public unique_handle<descriptor_traits> {
 public:
  using unique_handle::unique_handle;

  // Closes the descriptor and says how that went (0, or -1 with errno), for a file whose
  // written data a failing close may have lost.
  int close() { return ::close(release()); }
};

}  // namespace kitbox
