// The start-up sequence shared by the command-line utilities.
#pragma once

// In order: program names from argv0, every locale category from the environment, the text
// domains "kitbox" and "portkit" marked to be bound to catalogue_directory() with "kitbox" the
// default, failure_status set to fatal_status, and close_streams registered to run at exit. Call
// it first thing in main(). The binding itself waits for the first message to be translated (see
// i18n.h), so that a run that translates nothing never looks for the catalogues.
void start_utility(const char *argv0, int fatal_status, void (*close_streams)());
