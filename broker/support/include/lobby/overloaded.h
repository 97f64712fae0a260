// One visitor made of several lambdas, for visiting the message variants.
#pragma once

namespace lobby {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Not every compiler deduces an aggregate's template arguments by itself yet.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace lobby
