// The owner of a directory stream: closes it when it goes out of scope, without changing errno.
// Header-only and free of the C++ runtime library.
#pragma once

#include <dirent.h>

#include <cerrno>

namespace kitbox {

class unique_dir {
 public:
  unique_dir() = default;
  explicit unique_dir(DIR *stream) : stream_(stream) {}
  unique_dir(const unique_dir &) = delete;
  unique_dir &operator=(const unique_dir &) = delete;
  unique_dir(unique_dir &&other) noexcept : stream_(other.release()) {}
  unique_dir &operator=(unique_dir &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_dir() { reset(); }

  DIR *get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }

  // Gives the stream up without closing it.
  DIR *release() {
    DIR *stream = stream_;
    stream_ = nullptr;
    return stream;
  }

  // Closes the stream held, if any, keeping errno, and takes stream.
  void reset(DIR *stream = nullptr) {
    if (stream_ != nullptr) {
      int saved = errno;
      closedir(stream_);
      errno = saved;
    }
    stream_ = stream;
  }

 private:
  DIR *stream_ = nullptr;
};

}  // namespace kitbox
