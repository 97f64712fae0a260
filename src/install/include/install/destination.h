// One destination of the installer, as every step names it: the directory it is in, its name
// relative to that directory, and its name as given, which messages show.
#pragma once

#include <fcntl.h>

struct destination {
  int dirfd = AT_FDCWD;           // the destination's directory, or AT_FDCWD
  const char *relname = nullptr;  // relative to dirfd; empty for the directory itself
  const char *name = nullptr;     // as given

  // The name system calls on the destination take: relname, or "." for an empty one.
  const char *at() const { return *relname != '\0' ? relname : "."; }
};
