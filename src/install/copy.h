// Copying one source file to one destination name for the installer: refuses dangerous
// combinations, moves the old destination aside or removes it, creates the new file by type and
// puts a backup back when the creation fails.
#pragma once

#include "copy_options.h"
#include "copy_regular.h"

// Checks the invariants of options; a broken one ends the process as a failed assertion.
void valid_options(const copy_options *options);

// Copies src_name onto dst_name, which is dst_relname relative to dst_dirfd (dst_name is what
// messages show). An old destination waits aside until the new file is complete and comes back
// when it cannot be made; a partly made file never stays. *written, when given, learns the file
// that was made. With kept_aside, an old destination set aside under a name of the engine's own
// (not a backup) still waits there after a successful copy: *kept_aside receives that name
// relative to dst_dirfd (malloc'd; null when there is none), for settle_aside once the rest of
// the installation is known. Run valid_options first. Reports its own failures; false on any.
bool copy_one(const char *src_name, const char *dst_name, int dst_dirfd, const char *dst_relname,
              const copy_options *options, file_identity *written = nullptr, char **kept_aside = nullptr);

// Ends the wait of the old destination copy_one set aside: removes it when the new file was
// installed, else renames it back over whatever holds the destination's name. False after
// "cannot remove %s" or "cannot un-backup %s".
bool settle_aside(int dst_dirfd, const char *dst_name, const char *dst_relname, const char *aside,
                  bool installed);

// Whether the two names have the same last component and parent directories that are one
// directory (reached through symbolic links). A parent that cannot be examined ends the process.
bool same_name_at(int dirfd1, const char *name1, int dirfd2, const char *name2);

// Prints format ("%s -> %s") with the quoted source and destination, then " (backup: %s)" when
// backup_name is not null, then a line feed, on standard output.
void announce_copy(const char *format, const char *src_name, const char *dst_name, const char *backup_name);

// The set of destinations created in this run, for copy_options::created_set.
hash_table *dest_created_set_create();
