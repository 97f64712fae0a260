// Extended attributes copied through libattr; its messages reach the user through error()
// with names quoted like every other file name of the installer.
#include "kitbox/xattr_copy.h"

#include <attr/libattr.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"
#include "kitbox/quote.h"
#include "kitbox/xalloc.h"

namespace {

// libattr keeps two quoted names alive for one message ("... attribute %s of %s"); they take
// turns in two quoting slots so that neither overwrites the other.
struct quoting_context {
  error_context base;
  int next_slot;
};

void report_formatted(int errnum, const char *format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    error(0, errnum, "%s", format);
    return;
  }
  char *message = static_cast<char *>(xmalloc(length + 1));
  vsnprintf(message, length + 1, format, args);
  error(0, errnum, "%s", message);
  free(message);
}

void report_all_errors(error_context *, const char *format, ...) {
  int errnum = errno;
  va_list args;
  va_start(args, format);
  report_formatted(errnum, format, args);
  va_end(args);
}

// Missing attribute support on one side is expected when copying between file systems.
void report_some_errors(error_context *, const char *format, ...) {
  int errnum = errno;
  if (errnum == EOPNOTSUPP || errnum == ENODATA) return;
  va_list args;
  va_start(args, format);
  report_formatted(errnum, format, args);
  va_end(args);
}

const char *quote_attr_name(error_context *ctx, const char *name) {
  auto *context = reinterpret_cast<quoting_context *>(ctx);
  int slot = context->next_slot;
  context->next_slot ^= 1;
  return quote_file_n(slot, name);
}

// The quoted names live in the slots; nothing to free.
void release_quoted(error_context *, const char *) {}

}  // namespace

int is_permission_attr(const char *name, error_context *ctx) {
  return std::strcmp(name, "system.posix_acl_access") == 0 ||
         std::strcmp(name, "system.posix_acl_default") == 0 || std::strcmp(name, "system.nfs4_acl") == 0 ||
         attr_copy_action(name, ctx) == ATTR_ACTION_PERMISSIONS;
}

int skip_selinux_attr(const char *name, error_context *ctx) {
  return std::strncmp(name, "security.selinux", 16) != 0 && attr_copy_check_permissions(name, ctx);
}

bool copy_xattrs(const char *src_name, int src_fd, const char *dst_name, int dst_fd,
                 const xattr_copy_options &options) {
  bool all_errors = !options.data_copy_required || options.require_preserve_xattr;
  bool some_errors = !all_errors && !options.reduce_diagnostics;
  int (*check)(const char *, error_context *) =
      options.preserve_security_context || options.set_security_context ? skip_selinux_attr : nullptr;
  quoting_context context = {
      {all_errors ? report_all_errors : report_some_errors, quote_attr_name, release_quoted}, 0};
  error_context *ctx = all_errors || some_errors ? &context.base : nullptr;

  int result = src_fd != -1 && dst_fd != -1 ? attr_copy_fd(src_name, src_fd, dst_name, dst_fd, check, ctx)
                                            : attr_copy_file(src_name, dst_name, check, ctx);
  return result == 0;
}
