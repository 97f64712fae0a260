// How much stack the evaluation may still use. Nested groups recurse once per "(", and a command
// line can hold more of them than the stack has room for; the evaluation checks before each
// level instead of overflowing.
#pragma once

// Remembers where the evaluation's stack starts, below which the first group measures the room
// left; called once per evaluation, before any group.
void mark_stack_start();

// False once the stack, counted from its top (the argument and environment strings included,
// which the system counts against the same limit), has grown to within a margin of the stack
// limit; the margin is what a diagnostic and the exit need. Never false with an unlimited stack.
bool stack_room_left();
