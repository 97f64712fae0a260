// Running the external strip program on a freshly installed file and waiting for it.
#pragma once

// Runs strip_command (found through PATH when it holds no slash) with name as its one argument;
// a name that begins with '-' is passed as "./name" so that it cannot pass for an option.
// Reports its own failures; true when the program exited with status 0.
bool run_strip(const char *strip_command, const char *name);
