// Copying extended attributes from one file to another through libattr, with the attribute
// filters and the error reporting the installer uses.
#pragma once

#include <attr/error_context.h>

// The copy options that decide which attributes are copied and which errors are reported.
struct xattr_copy_options {
  bool data_copy_required;
  bool require_preserve_xattr;
  bool reduce_diagnostics;
  bool preserve_security_context;
  const char *set_security_context;  // or null
};

// Descriptors are used when neither is -1, else the names. True when libattr succeeded.
bool copy_xattrs(const char *src_name, int src_fd, const char *dst_name, int dst_fd,
                 const xattr_copy_options &options);

// Attribute filters handed to libattr.
int is_permission_attr(const char *name, struct error_context *ctx);
int skip_selinux_attr(const char *name, struct error_context *ctx);
