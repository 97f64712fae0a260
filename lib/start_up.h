// The start-up sequence shared by the command-line utilities.
#pragma once

// In order: program names from argv0, every locale category from the environment, the text
// domains "kitbox" and "portkit" bound to catalogue_directory() and "kitbox" made the default, failure_status
// set to fatal_status, and close_streams registered to run at exit. Call it first thing in main().
void start_utility(const char *argv0, int fatal_status, void (*close_streams)());
