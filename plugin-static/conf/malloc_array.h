// A growable array of trivially copyable items on malloc, for code that must not need the C++
// runtime library (no operator new, no exceptions).
#pragma once

#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T>
class malloc_array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  malloc_array() = default;
  malloc_array(const malloc_array &) = delete;
  malloc_array &operator=(const malloc_array &) = delete;
  ~malloc_array() { free(items_); }

  bool push(const T &item) {
    if (count_ == capacity_) {
      size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      void *grown = realloc(items_, capacity * sizeof(T));
      if (grown == nullptr) return false;
      items_ = static_cast<T *>(grown);
      capacity_ = capacity;
    }
    items_[count_++] = item;
    return true;
  }

  // Keeps the first count items.
  void truncate(size_t count) {
    if (count < count_) count_ = count;
  }

  size_t size() const { return count_; }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }

 private:
  T *items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};
