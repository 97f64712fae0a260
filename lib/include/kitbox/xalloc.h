// Allocation that cannot fail: every allocator here ends the process through
// report_out_of_memory() when memory is exhausted.
#pragma once

#include <cstddef>

void *xmalloc(std::size_t size);
void *xrealloc(void *block, std::size_t size);
char *xstrdup(const char *text);
char *xmemdup(const void *bytes, std::size_t size);
