// The text a utility prints for --version: name, package and version, the rights notice and
// licence statement, then the author credits.
#pragma once

#include <cstdio>

// The author names follow version and end with a null pointer. With no names the caller prints
// its own credits; with ten or more the first nine are named, then "and others".
void print_version_text(std::FILE *stream, const char *command_name, const char *package, const char *version,
                        ...) __attribute__((sentinel));
