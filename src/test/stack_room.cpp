// Stack use of the evaluation, measured from the frame that started it.
#include "stack_room.h"

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

namespace {

// Taken when the stack limit cannot be read: half of the common 8 MiB.
constexpr std::size_t unknown_limit_budget = 4u << 20;

std::uintptr_t stack_start = 0;
std::size_t stack_budget = 0;  // 0: not read yet

std::size_t read_stack_budget() {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return unknown_limit_budget;
  // An unlimited stack grows until it meets another mapping, and with an unlimited limit the
  // kernel places those terabytes below it; the nesting is bounded long before that by the size
  // of a command line, so no budget is needed.
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur / 2);
}

std::uintptr_t current_frame() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

void mark_stack_start() { stack_start = current_frame(); }

bool stack_room_left() {
  if (stack_budget == 0) stack_budget = read_stack_budget();
  std::uintptr_t here = current_frame();
  // The stack grows downwards on every target this builds for.
  return here >= stack_start || stack_start - here < stack_budget;
}
