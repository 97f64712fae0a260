// Setting and copying permission bits so that a file's POSIX access control lists agree with
// them (libacl and libattr), and detecting whether a file carries a non-trivial ACL.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Gives the file (by descriptor, also an O_PATH one, or by name when fd is -1) exactly `mode`,
// replacing any ACL by the one the mode implies and dropping a directory's default ACL (S_IFDIR
// in mode). 0, or -1 after reporting "setting permissions for %s" with name.
int set_mode_acl(const char *name, int fd, mode_t mode);

// set_mode_acl without the message: 0, or -1 with errno.
int apply_mode_acl(const char *name, int fd, mode_t mode);

// Gives the destination `mode` and the source's permission-related extended attributes
// (descriptors are used when both are above 0, else the names). 0, or -1 after reporting
// "preserving permissions for %s".
int copy_mode_acl(const char *src_name, int src_fd, const char *dst_name, int dst_fd, mode_t mode);

// Whether the file (by descriptor, or by name without following a final symbolic link when
// fd is -1) carries an ACL; an NFSv4 ACL equivalent to plain mode bits does not count.
bool file_has_acl(const char *name, int fd);

// Whether the directory (by name, following links) has a default ACL, which new files in it
// inherit as their access ACL; true as well when that cannot be told.
bool has_default_acl(const char *directory);

// Whether an NFSv4 ACL value (the "system.nfs4_acl" attribute) only restates mode bits:
// allow/deny entries for OWNER@, GROUP@ and EVERYONE@, each kind at most once.
bool nfs4_acl_is_trivial(const unsigned char *value, std::size_t size);
