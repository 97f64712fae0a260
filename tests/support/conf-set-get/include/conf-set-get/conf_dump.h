// The running configuration as conf_report writes it, for the configuration library's fuzz
// properties.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xlator/conf.h"

inline std::string conf_dump() {
  char *text = nullptr;
  std::size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  conf_report(out);
  std::fclose(out);
  std::string copy(text, length);
  std::free(text);
  return copy;
}
