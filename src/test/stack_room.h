// How much stack the evaluation may still use. Nested groups recurse once per "(", and a command
// line can hold more of them than the stack has room for; the evaluation checks before each
// level instead of overflowing.
#pragma once

// Remembers where the evaluation's stack starts; called once per evaluation, before any group.
void mark_stack_start();

// False once the evaluation has used half of the stack limit (the other half is left to the
// argument strings, which the system counts against the same limit, and to the callers); never
// false with an unlimited stack.
bool stack_room_left();
