// Allocators that end the process instead of returning null.
#include "kitbox/xalloc.h"

#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"

namespace {
// Asking for a zero-byte block still yields a distinct block, so a null result always means
// exhaustion (and realloc never frees behind the caller's back).
std::size_t at_least_one(std::size_t size) { return size != 0 ? size : 1; }
}  // namespace

void *xmalloc(std::size_t size) {
  void *block = malloc(at_least_one(size));
  if (block == nullptr) report_out_of_memory();
  return block;
}

void *xrealloc(void *block, std::size_t size) {
  void *moved = realloc(block, at_least_one(size));
  if (moved == nullptr) report_out_of_memory();
  return moved;
}

char *xmemdup(const void *bytes, std::size_t size) {
  return static_cast<char *>(memcpy(xmalloc(size), bytes, size));
}

char *xstrdup(const char *text) { return xmemdup(text, strlen(text) + 1); }
