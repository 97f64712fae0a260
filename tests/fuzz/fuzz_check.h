// What every fuzz target uses to report a broken property: an abort, which libFuzzer (and the
// replay driver, through the failing test) records together with the input.
#pragma once

#include <cstdlib>

inline void check(bool condition) {
  if (!condition) std::abort();
}
