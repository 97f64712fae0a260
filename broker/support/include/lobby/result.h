// A value or the error that prevented it; the broker returns failures this way instead of throwing.
// Asking a result for the side it does not hold is the caller's fault, never the input's: it ends
// the process with a message rather than throwing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

namespace lobby {

[[noreturn]] inline void misread_result(const char *message) {
  std::fputs(message, stderr);
  std::abort();
}

template <class T, class E>
class Result {
 public:
  Result(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : content_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only for a result that is ok().
  T &value() { return held<0>(content_); }
  const T &value() const { return held<0>(content_); }
  // Only for a result that is not ok().
  E &error() { return held<1>(content_); }
  const E &error() const { return held<1>(content_); }

 private:
  template <std::size_t side, class Content>
  static auto &held(Content &content) {
    auto *held = std::get_if<side>(&content);
    if (!held) {
      misread_result(side == 0 ? "lobby::Result: value() of a result that holds an error\n"
                               : "lobby::Result: error() of a result that holds a value\n");
    }
    return *held;
  }

  std::variant<T, E> content_;
};

}  // namespace lobby
