// The common end of a help text: where to report bugs, the home page, general help, translation
// reports and the full documentation with its local node name.
#pragma once

struct info_node {
  const char *program;  // null ends the table
  const char *node;
};

// Programs whose node in the documentation set is not named after themselves.
extern const info_node info_node_map[];

// Written to standard output.
void print_help_trailer(const char *program_name);
