// The one owner behind the owners of descriptors, directory streams and malloc'd memory: it holds
// a handle, gives it back exactly once (when it goes out of scope, is reset or is assigned over),
// and never changes errno while doing so, so that an error path can report the failure that sent
// it there. Header-only and free of the C++ runtime library (no operator new, no exceptions).
//
// Traits name the handle type, the value that holds nothing, whether a value holds something,
// and how it is given back.
#pragma once

#include <cerrno>

namespace kitbox {

template <typename Traits>
class unique_handle {
 public:
  using handle = typename Traits::handle;

  unique_handle() = default;
  explicit unique_handle(handle held) : held_(held) {}
  unique_handle(const unique_handle &) = delete;
  unique_handle &operator=(const unique_handle &) = delete;
  unique_handle(unique_handle &&other) noexcept : held_(other.release()) {}
  unique_handle &operator=(unique_handle &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_handle() { reset(); }

  handle get() const { return held_; }
  explicit operator bool() const { return Traits::holds(held_); }

  // Gives the handle up without giving it back.
  handle release() {
    handle held = held_;
    held_ = Traits::empty;
    return held;
  }

  // Gives back the handle held, if any, keeping errno, and takes held.
  void reset(handle held = Traits::empty) {
    if (Traits::holds(held_)) {
      int saved = errno;
      Traits::give_back(held_);
      errno = saved;
    }
    held_ = held;
  }

 private:
  handle held_ = Traits::empty;
};

}  // namespace kitbox
