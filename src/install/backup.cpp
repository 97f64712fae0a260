// Moving a replaced destination aside under its backup name: simple, or numbered without
// clobbering a name another process took meanwhile.
#include "install/backup.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup_name.h"
#include "install/file_name.h"
#include "install/rename_at_flags.h"

namespace {

// The buffer's owners free it on the way out, keeping errno.
char *fail_backup(int errnum) {
  errno = errnum;
  return nullptr;
}

}  // namespace

char *backup_rename(int dirfd, const char *file, backup_type type) {
  return make_backup(dirfd, file, type, backup_mover{renaming_backup});
}

int renaming_backup(void *, int dirfd, const char *file, const char *backup, unsigned int flags) {
  return rename_at_flags(dirfd, file, dirfd, backup, flags);
}

char *make_backup(int dirfd, const char *file, backup_type type, const backup_mover &mover) {
  backup_buffer buffer;
  buffer.base_offset = last_component(file) - file;
  buffer.base_length = base_length(file + buffer.base_offset);
  buffer.file_length = buffer.base_offset + buffer.base_length;
  std::size_t suffix_size = strlen(simple_backup_suffix) + 1;
  buffer.size = buffer.file_length + std::max<std::size_t>(suffix_size, sizeof ".~12345~") + 1;
  buffer.text.reset(static_cast<char *>(malloc(buffer.size)));
  if (!buffer.text) return fail_backup(ENOMEM);

  bool trying = false;  // numbers are being tried one by one (see try_next_version)
  for (;;) {
    bool extended = true;
    if (trying) {
      extended = fit_backup_name(buffer, dirfd);
    } else {
      memcpy(buffer.text.get(), file, buffer.file_length);
      if (type == simple_backups) {
        memcpy(buffer.text.get() + buffer.file_length, simple_backup_suffix, suffix_size);
      } else {
        switch (next_numbered_backup(buffer, dirfd)) {
          case numbered_result::same_length:
            break;
          case numbered_result::fresh:
            if (type == numbered_existing_backups) {
              type = simple_backups;
              memcpy(buffer.text.get() + buffer.file_length, simple_backup_suffix, suffix_size);
            }
            extended = fit_backup_name(buffer, dirfd);
            break;
          case numbered_result::longer:
            extended = fit_backup_name(buffer, dirfd);
            break;
          case numbered_result::out_of_memory:
            return fail_backup(ENOMEM);
        }
      }
    }
    // A numbered name must not replace a backup another process made meanwhile.
    unsigned int flags = type == simple_backups ? rename_replace : rename_no_replace;
    int renamed = buffer.directory_fd >= 0
                      ? mover.move(mover.context, buffer.directory_fd, file + buffer.base_offset,
                                   last_component(buffer.text.get()), flags)
                      : mover.move(mover.context, dirfd, file, buffer.text.get(), flags);
    if (renamed == 0) break;
    // Only a no-replace rename says that another process took the name; a replacing rename
    // that reports EEXIST (a directory in the way) would fail the same way for ever.
    if (!(errno == EEXIST && extended && flags == rename_no_replace)) return fail_backup(errno);
    // Recounting helps only where the directory can be read; elsewhere it would find the same
    // taken name for ever.
    trying = !buffer.directory;
    if (trying && !try_next_version(buffer)) return fail_backup(ENOMEM);
  }
  return buffer.text.release();
}
