// Renaming with or without replacing an existing name, also where the system has no renameat2.
#pragma once

inline constexpr unsigned int rename_replace = 0;
inline constexpr unsigned int rename_no_replace = 1;

// renameat2 with flags rename_replace or rename_no_replace, emulated where the system lacks it.
// 0, or -1 with errno.
int rename_at_flags(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                    unsigned int flags);

// What rename_at_flags falls back on when the system has no renameat2: the no-replace check
// done by hand, and the trailing-slash rules enforced before renameat.
int emulated_rename_at_flags(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                             unsigned int flags);
