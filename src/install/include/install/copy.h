// Copying one source file to one destination name for the installer: refuses dangerous
// combinations, builds the new file by type under a name of its own next to the destination,
// then replaces the destination with it in one step, keeping a backup when asked.
#pragma once

#include "install/copy_options.h"
#include "install/destination.h"
#include "install/file_identity.h"
#include "install/staging.h"
#include "kitbox/unique_fd.h"

// Checks the invariants of options; a broken one ends the process as a failed assertion.
void valid_options(const copy_options *options);

// A new file that stage_copy made under a name of its own, complete but for what the rest of
// the installation gives it, waiting for commit_copy to put it over its destination.
struct staged_copy {
  staging place;
  kitbox::unique_fd fd;   // the staged file: open for writing when regular, O_PATH otherwise
  bool regular = false;   // made from a regular source (else the source's own type)
  struct stat source;     // the source as it was copied
  file_identity made;     // the staged file
  bool replaces = false;  // a destination that is not a directory holds the name
  const char *source_name = nullptr;  // as given
  bool unchecked = false;   // made without a name before the destination was looked at
  bool mode_ready = false;  // made with its final permission bits
};

// Checks src_name against the destination dst, announces the copy and makes the new file next
// to the destination: inside a private directory when a program is to work on it by name
// (private_directory). A file made without a name gets ready_mode as its permission bits at once
// when that is not -1 (then staged->mode_ready). The destination is not touched. Run valid_options first. Reports its own
// failures; false on any, with nothing left behind.
bool stage_copy(const char *src_name, const destination &dst, const copy_options *options, bool private_directory,
                int ready_mode, staged_copy *staged);

// Puts the staged file over the destination with one rename, the old destination kept as its
// backup (a hard link, or an exchanging rename, made just before; a rename aside only where the
// file system can do neither) when backups are asked for. Closes the staged file's descriptor;
// a failure removes the staged file. Reports its own failures.
bool commit_copy(staged_copy *staged, const destination &dst, const copy_options *options);

// Removes the staged file after a later step failed; false with errno when it could not be
// removed. Closes its descriptor.
bool discard_copy(staged_copy *staged);

// stage_copy and commit_copy in one: the whole copy of src_name onto dst.
bool copy_one(const char *src_name, const destination &dst, const copy_options *options);

// The directory part of dst's name followed by name, which is relative to the destination's
// directory like dst.relname: a name beside the destination as messages show it (malloc'd).
char *name_beside_destination(const destination &dst, const char *name);

// Whether the two names have the same last component and parent directories that are one
// directory (reached through symbolic links). A parent that cannot be examined ends the process.
bool same_name_at(int dirfd1, const char *name1, int dirfd2, const char *name2);

// Prints format ("%s -> %s") with the quoted source and destination, then " (backup: %s)" when
// backup_name is not null, then a line feed, on standard output.
void announce_copy(const char *format, const char *src_name, const char *dst_name, const char *backup_name);

// The set of destinations created in this run, for copy_options::created_set.
hash_table *dest_created_set_create();

// Whether two of the count sources have one last component, so that installing them into one
// directory could meet a file this run made there: only then is a created set of any use.
bool sources_may_meet(char *const *sources, int count);
