// Creating the missing ancestors of a file name one component at a time, each mkdir on a
// short relative name, and the wrapper that keeps the working directory.
#pragma once

#include "kitbox/savewd.h"

// Creates and changes into every ancestor of file (the name is modified during the call and
// restored). A directory made here gets exactly mode 0755, whatever default ACL its parent
// passes on. The offset of the last component, -1 with errno, or -2 in the parent after the
// work went to a child. With verbose, "creating directory %s" for every directory made.
long make_ancestor_dirs(char *file, savewd *wd, bool verbose);

// Makes sure all ancestors of dst exist, returning to the working directory afterwards, so that
// later relative names (a strip program's among them) still resolve from where the caller
// started. Failures are reported ("cannot create directory %s"); the result is true when all
// ancestors exist.
bool make_parents_keeping_wd(const char *dst, bool verbose);

// "PROGRAM: creating directory NAME" on standard output, NAME quoted as a file name.
void announce_directory(const char *name);
