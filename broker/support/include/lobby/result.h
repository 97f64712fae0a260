// A value or the error that prevented it; the broker returns failures this way instead of throwing.
#pragma once

#include <utility>
#include <variant>

namespace lobby {

template <class T, class E>
class Result {
 public:
  Result(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : content_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() { return std::get<0>(content_); }
  const T &value() const { return std::get<0>(content_); }
  E &error() { return std::get<1>(content_); }
  const E &error() const { return std::get<1>(content_); }

 private:
  std::variant<T, E> content_;
};

}  // namespace lobby
