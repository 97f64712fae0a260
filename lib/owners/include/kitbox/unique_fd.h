// The owner of a file descriptor: closes it when it goes out of scope, and never changes errno
// while doing so, so that an error path can report the failure that sent it there. Header-only
// and free of the C++ runtime library.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace kitbox {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held, if any, keeping errno, and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes the descriptor and says how that went (0, or -1 with errno), for a file whose
  // written data a failing close may have lost.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace kitbox
