// The copy of its old text that an in-place edit keeps beside the file until the edit is complete,
// so that an edit cut short (a killed process, a crash) can be undone: the next edit or load of the
// file finds the copy under the file's lock and writes it back.
#pragma once

#include <sys/stat.h>

// The copy's name for the file at real_path (links resolved) with the given status: hidden,
// beside the file, carrying the file's inode number so that a copy never applies to another file
// put in its place. malloc'd, or null when memory runs out.
char *conf_saved_copy_name(const char *real_path, const struct stat &file);

// The copy's name when a copy of the file open on fd, named path, is there; else null. *real_path
// receives path with its links resolved (malloc'd) when a copy is there.
char *conf_find_saved_copy(const char *path, int fd, char **real_path);

// Opens the copy for reading when it may be trusted: a regular file owned by the file's owner or
// by this process's user (no one else could have written the file's text). -1 otherwise; a copy
// that is there but not trusted is named in a warning from who.
int conf_open_saved_copy(const char *copy_name, const struct stat &file, const char *who);

// With fd open for writing on the file at real_path and locked exclusively: when a copy is there,
// writes its text back over the file, removes the copy and says so (a warning from who). false
// after an error message when a copy is there and could not be restored.
bool conf_restore_saved_copy(int fd, const char *real_path, const char *who);
