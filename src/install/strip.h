// Running the external strip program on a freshly installed file and waiting for it.
#pragma once

#include <sys/types.h>

// Runs strip_command (found through PATH when it holds no slash) with "./name" as its one
// argument, in the directory open as directory_fd and with the file-creation mask umask: no
// rename of any directory's name can send it to another file, and "./" keeps a name that begins
// with '-' from passing for an option. An interrupting signal meanwhile ends the program before
// the installer's own end (see guard_child). Reports its own failures; true when the program
// exited with status 0.
bool run_strip(const char *strip_command, int directory_fd, const char *name, mode_t umask);
