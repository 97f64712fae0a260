// Giving an installed file the access and modification times of its source.
#pragma once

#include <sys/stat.h>

// source holds the times; to_name is shown in messages, relname (relative to dirfd) is changed.
// Reports its own failure.
bool apply_timestamps(const struct stat &source, const char *to_name, int dirfd, const char *relname);
