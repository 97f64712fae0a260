// Stack use of the evaluation, measured against the stack limit from the top of the stack.
#include "stack_room.h"

#include <sys/auxv.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Taken when the stack limit cannot be read: the common 8 MiB.
constexpr std::uintptr_t unknown_stack_limit = 8u << 20;

// Left below the deepest level for what may follow it: the deepest primary, then a diagnostic
// (formatting, a first catalogue lookup with a conversion to the locale's encoding, quoting) and
// the exit handlers. They were seen to need up to 12 KiB.
constexpr std::uintptr_t error_path_margin = 32u << 10;

constexpr std::uintptr_t unmeasured = UINTPTR_MAX;

std::uintptr_t stack_start = 0;
std::uintptr_t lowest_frame = unmeasured;  // 0: any depth

std::uintptr_t current_frame() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// The end of the main thread's stack mapping. The system copies the program's file name to the
// very top, one pointer below the end, and the argument and environment strings under it; all of
// them count against the stack limit. Null when the file name is not known.
std::uintptr_t stack_top() {
  const char *file_name = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  if (file_name == nullptr) return 0;
  return reinterpret_cast<std::uintptr_t>(file_name) + std::strlen(file_name) + 1 + sizeof(void *);
}

// The lowest frame address that leaves the margin free, for an evaluation that started at start;
// start itself when not even the margin is left.
std::uintptr_t lowest_frame_below(std::uintptr_t start) {
  rlimit limit;
  std::uintptr_t size = unknown_stack_limit;
  if (getrlimit(RLIMIT_STACK, &limit) == 0) {
    // An unlimited stack grows until it meets another mapping, and with an unlimited limit the
    // kernel places those terabytes below it; the nesting is bounded long before that by the
    // size of a command line, so no budget is needed.
    if (limit.rlim_cur == RLIM_INFINITY) return 0;
    size = static_cast<std::uintptr_t>(limit.rlim_cur);
  }
  std::uintptr_t top = stack_top();
  // Without the file name, or off the main thread's stack (the stack grows downwards on every
  // target this builds for), the evaluation's own frame is the best top there is.
  if (top < start || top - start > size) top = start;
  const std::uintptr_t room = size - (top - start);
  return room > error_path_margin ? start - (room - error_path_margin) : start;
}

}  // namespace

void mark_stack_start() {
  stack_start = current_frame();
  lowest_frame = unmeasured;
}

bool stack_room_left() {
  if (lowest_frame == unmeasured) lowest_frame = lowest_frame_below(stack_start);
  return current_frame() > lowest_frame;
}
