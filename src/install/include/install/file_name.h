// Splitting a file name at its last component and joining a directory with a name, on byte
// strings only (the file system is never consulted).
#pragma once

#include <cstddef>

// Where the last component of name begins; trailing slashes belong to it, and a name made
// only of slashes gives its end (an empty component).
const char *last_component(const char *name);
char *last_component(char *name);

// dir and name joined by exactly the separator needed; the result is malloc'ed (allocation
// failure ends the process). *name_in_result, when given, points to where name begins in it.
char *join_file_name(const char *dir, const char *name, char **name_in_result = nullptr);

// Length of a last component (see last_component) without its trailing slashes: the part of a
// name that backup names and name comparisons use.
std::size_t base_length(const char *base);
