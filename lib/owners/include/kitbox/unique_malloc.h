// The owner of memory from malloc (see unique_handle.h), with access to what it points to.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "kitbox/unique_handle.h"

namespace kitbox {

template <typename T>
struct malloc_traits {
  using handle = T *;
  static constexpr T *empty = nullptr;
  static bool holds(T *memory) { return memory != nullptr; }
  static void give_back(T *memory) { free(memory); }
};

template <typename T>
class unique_malloc : public unique_handle<malloc_traits<T>> {
 public:
  using unique_handle<malloc_traits<T>>::unique_handle;

  T &operator*() const { return *this->get(); }
  T *operator->() const { return this->get(); }
  T &operator[](size_t i) const { return this->get()[i]; }
};

}  // namespace kitbox
