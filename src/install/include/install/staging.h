// Where a new file is built before one rename puts it over its destination: a name of its own
// in the destination's directory, or a private directory there when a strip program is to work
// on it; and the removal of that name when the installer is interrupted.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kitbox/unique_fd.h"

struct staging {
  int dirfd = -1;         // the destination's directory
  char *entry = nullptr;  // the staged name relative to dirfd: the file, or the private directory
  int holder_fd = -1;     // the directory that holds the file: dirfd, or the private directory
  char *file = nullptr;   // the file's name relative to holder_fd; null for a file without one
  bool private_directory = false;  // entry is a private directory (holder_fd once it is open)
  bool in_private_directory() const { return private_directory; }
};

// What an interrupting signal does with a guarded staging area.
enum class on_signal {
  remove,         // remove the staged file, and the private directory with all it holds
  exchange_back,  // the staged name holds the old destination: exchange it back, then remove
  put_in_place,   // the destination's name may be empty: the complete new file takes it
};

// Creates a regular file without a name in relname's directory (O_TMPFILE) with permissions
// perms, open for writing in *fd: nothing is left of it when the process ends before it is
// linked. *known learns what the new file is, asked only for the first one made directly in
// dirfd: an empty regular file with the device and block size of that first one; its inode
// number only when it was asked. False where the file system or the system cannot do that
// (errno set); place stays empty then.
bool stage_unnamed(staging *place, int dirfd, const char *relname, mode_t perms, kitbox::unique_fd *fd,
                   struct stat *known);

// What the empty regular file fd, just made with permissions perms in relname's directory
// (relative to dirfd; plain_name: relname has no directory part), is known to be: asked only for
// the first one made directly in dirfd, the later ones get its device and block size. False with
// errno when it cannot be asked.
bool describe_new_file(int fd, int dirfd, bool plain_name, mode_t perms, struct stat *known);

// Links the unnamed file fd under drel in place's directory: 1. Where drel was taken meanwhile,
// the file gets a staging name next to relname instead, to be renamed over it: 0. -1 with errno.
int link_unnamed(staging *place, int fd, const char *relname, const char *drel);

// A fresh random name ".install-XXXXXXXXXX" in relname's directory part (malloc'd).
char *fresh_name_next_to(const char *relname);

// Gives place a fresh random name next to relname (in relname's directory part, relative to
// dirfd) for the file itself. Called again after the name turned out to be taken.
void stage_next_to(staging *place, int dirfd, const char *relname);

// Makes a directory of mode 0700 next to relname, opens it and names the file in it after
// relname's last component, so that no other user can replace the file while a program works
// on it by name. False with errno.
bool stage_in_private_directory(staging *place, int dirfd, const char *relname);

// While a staging area is guarded, SIGINT, SIGTERM and SIGHUP deal with it as action says before
// they end the process; drel is the destination's name relative to place->dirfd, needed by
// every action but remove. guard_staging(nullptr) ends the guard.
void guard_staging(const staging *place, on_signal action = on_signal::remove, const char *drel = nullptr);

// While pid is not 0, an interrupting signal kills that process (the strip program working in
// the guarded area) and waits for it before it touches the area.
void guard_child(pid_t pid);

// The interrupting signals, for blocking them around a step that must not be cut in two.
void interrupting_signals(sigset_t *set);

// Sets up that removal for the signals that are not ignored; once, at start-up.
void remove_staging_on_signals();

// Removes the staged file and the private directory, and forgets the names. The removal of the
// file may fail (errno set; false); the names are forgotten anyway.
bool unstage(staging *place);

// Removes what else a program left in the private directory (its own temporary files).
void remove_other_files(const staging *place);

// After the staged file was renamed away: removes the private directory and forgets the names.
void end_staging(staging *place);
