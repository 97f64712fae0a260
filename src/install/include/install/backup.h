// Backups of replaced destinations: the control words of the command line, the suffix, and the
// rename that moves the old file aside under a simple or numbered backup name.
#pragma once

#include <cstdint>

enum backup_type : std::uint32_t {
  no_backups = 0,
  simple_backups = 1,
  numbered_existing_backups = 2,
  numbered_backups = 3,
};

// The suffix of simple backups; "~" until choose_backup_suffix picks another.
extern const char *simple_backup_suffix;

// Maps a control word (exact, or an unambiguous prefix) to its type. context names where the word
// came from ("backup type" translated, or "$VERSION_CONTROL"). An unknown or ambiguous word ends
// the process with status 1 after listing the valid words and the usage hint.
backup_type parse_backup_type(const char *context, const char *word);

// Sets simple_backup_suffix from suffix, or from $SIMPLE_BACKUP_SUFFIX when suffix is null; a
// suffix that is empty or not its own last component is replaced by "~".
void choose_backup_suffix(const char *suffix);

// Renames file (relative to dirfd) to its backup name and returns that name, relative to dirfd,
// in a malloc'd text the caller frees. On failure returns null with errno set; ENOENT means there
// was nothing to back up, ENOMEM is returned rather than ending the process.
char *backup_rename(int dirfd, const char *file, backup_type type);

// What puts the old file under a backup name that make_backup chose: file and backup are both
// relative to dirfd, flags those of rename_at_flags. 0, or -1 with errno (EEXIST: the name was
// taken, and another is tried where the type allows).
struct backup_mover {
  int (*move)(void *context, int dirfd, const char *file, const char *backup, unsigned int flags);
  void *context = nullptr;
};

// The mover of backup_rename.
int renaming_backup(void *context, int dirfd, const char *file, const char *backup, unsigned int flags);

// backup_rename with the old file put under its backup name by mover.
char *make_backup(int dirfd, const char *file, backup_type type, const backup_mover &mover);
