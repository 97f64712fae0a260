// The owner of memory from malloc: frees it when it goes out of scope, without changing errno.
// Header-only and free of the C++ runtime library (no operator new, no exceptions).
#pragma once

#include <cerrno>
#include <cstdlib>

namespace kitbox {

template <typename T>
class unique_malloc {
 public:
  unique_malloc() = default;
  explicit unique_malloc(T *memory) : memory_(memory) {}
  unique_malloc(const unique_malloc &) = delete;
  unique_malloc &operator=(const unique_malloc &) = delete;
  unique_malloc(unique_malloc &&other) noexcept : memory_(other.release()) {}
  unique_malloc &operator=(unique_malloc &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_malloc() { reset(); }

  T *get() const { return memory_; }
  explicit operator bool() const { return memory_ != nullptr; }
  T &operator*() const { return *memory_; }
  T *operator->() const { return memory_; }
  T &operator[](size_t i) const { return memory_[i]; }

  // Gives the memory up without freeing it.
  T *release() {
    T *memory = memory_;
    memory_ = nullptr;
    return memory;
  }

  void reset(T *memory = nullptr) {
    int saved = errno;
    free(memory_);
    errno = saved;
    memory_ = memory;
  }

 private:
  T *memory_ = nullptr;
};

}  // namespace kitbox
