// Giving an installed file the access and modification times of its source.
#pragma once

#include <sys/stat.h>

// source holds the times; fd is a descriptor (also an O_PATH one) of the file to change, to_name
// is shown in messages. Reports its own failure.
bool apply_timestamps(const struct stat &source, const char *to_name, int fd);
