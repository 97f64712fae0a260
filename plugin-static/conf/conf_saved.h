// The copy that an in-place edit keeps beside the file until the edit is complete, so that an edit
// cut short (a killed process, a crash) can be undone. The copy records which file it was made for
// (device, inode, birth time, generation) and both the old and the new text, so that it is applied
// only to that file and only while the file holds what the cut-short edit could have left: the old
// text, the new text, or a mix of the two. A reader uses the old text in memory and never writes;
// the next edit, under the file's exclusive lock, writes it back.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/stat.h>

#include "kitbox/unique_malloc.h"

// The copy's name for the file at real_path (links resolved) with the given status: hidden, in the
// file's directory, named by the inode number alone, so that every name of the file in that
// directory finds it and it fits whatever the file's name. malloc'd, or null when memory runs out.
char *conf_saved_copy_name(const char *real_path, const struct stat &file);

// The contents of the copy for an edit of the file open on fd from old_text to new_text, malloc'd
// (null with errno set).
char *conf_saved_record(int fd, std::string_view old_text, std::string_view new_text, size_t *length);

// Gives the copy open on copy_fd what the file open on fd allows (its access ACL); where that
// cannot be done the copy is made readable by its owner only. false with errno set.
bool conf_saved_protect(int copy_fd, int fd, const struct stat &file);

enum class conf_saved_state { none, recovered, stale, exposed, failed };

struct conf_recovery {
  kitbox::unique_malloc<char> copy_name;  // for recovered, stale and exposed
  kitbox::unique_malloc<char> old_text;   // recovered: the text from before the edit, NUL-terminated
  size_t old_length = 0;
};

// With fd open on the file named path and locked (the editor's exclusive lock waits out an edit
// still under way): none when no copy of the editor's applies (an untrusted one is named in a
// warning from who); recovered when one does; stale, after a warning from who, when the file was
// changed since that edit was cut short, so that file and copy are left to the administrator;
// exposed, after the same warning as for a copy that is not the editor's, when the copy is the
// editor's by its owner, links and device but grants more than the file now does, so that a load
// does not use it and an edit, which would replace it, stops;
// failed, after a warning, when the copy could not be looked for or checked, or it or the file
// could not be read (a copy that may be the editor's is never taken for none).
conf_saved_state conf_recover(const char *path, int fd, const char *who, conf_recovery *recovery);
