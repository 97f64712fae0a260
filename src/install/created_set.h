// The destinations this run created (copy_options::created_set), so that a later source with the
// same last component is refused rather than put over one of them.
#pragma once

#include <sys/stat.h>

#include "install/file_identity.h"

struct hash_table;

// Whether the set holds relname as the file status describes.
bool was_created(const hash_table *set, const char *relname, const struct stat &status);

// Records the file made under relname.
void record_created(hash_table *set, const char *relname, const file_identity &made);
