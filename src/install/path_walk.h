// Following a file name through its symbolic links one component at a time, to learn whether a
// given link is on its way.
#pragma once

#include <sys/stat.h>

// Whether looking up name as stat does (following every symbolic link, in its directories and at
// its end) passes through the symbolic link link describes (its own status, not its target's).
// Nothing is renamed or changed on the way; a name that cannot be looked up passes through
// nothing.
bool lookup_meets_link(const char *name, const struct stat &link);
