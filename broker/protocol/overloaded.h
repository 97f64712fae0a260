// One visitor made of several lambdas, for visiting the message variants.
#pragma once

namespace lobby {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace lobby
