// Splitting a file name at its last component and joining a directory with a name, on byte
// strings only (the file system is never consulted).
#pragma once

#include <cstddef>
#include <string_view>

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

// The last component of name without its trailing slashes.
std::string_view base_name(const char *name);

// What precedes the last component of name: its directory part with the slashes that end it,
// empty for a name without one.
std::string_view directory_prefix(const char *name);

// A NUL-terminated copy of text, malloc'd (allocation failure ends the process).
char *text_copy(std::string_view text);
