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

// Sizes the buffer for file's backup names (relative to the same directory) and learns where
// its last component is. False when memory ran out.
bool start_backup_name(backup_buffer &buffer, const char *file) {
  buffer.base_offset = last_component(file) - file;
  buffer.base_length = base_length(file + buffer.base_offset);
  buffer.file_length = buffer.base_offset + buffer.base_length;
  std::size_t suffix_size = strlen(simple_backup_suffix) + 1;
  buffer.size = buffer.file_length + std::max<std::size_t>(suffix_size, sizeof ".~12345~") + 1;
  buffer.text.reset(static_cast<char *>(malloc(buffer.size)));
  return static_cast<bool>(buffer.text);
}

// Puts file's backup name of this type into the buffer: the simple one, or the next numbered
// one; a type that numbers only existing numbered backups becomes simple where there are none.
// *extended: whether the name may be given up for the next one when it is taken. False when
// memory ran out.
bool choose_backup_name(backup_buffer &buffer, const char *file, int dirfd, backup_type &type, bool *extended) {
  memcpy(buffer.text.get(), file, buffer.file_length);
  char *ending = buffer.text.get() + buffer.file_length;
  *extended = true;
  if (type == simple_backups) {
    strcpy(ending, simple_backup_suffix);
    return true;
  }
  switch (next_numbered_backup(buffer, dirfd)) {
    case numbered_result::same_length:
      return true;
    case numbered_result::fresh:
      if (type == numbered_existing_backups) {
        type = simple_backups;
        strcpy(buffer.text.get() + buffer.file_length, simple_backup_suffix);
      }
      *extended = fit_backup_name(buffer, dirfd);
      return true;
    case numbered_result::longer:
      *extended = fit_backup_name(buffer, dirfd);
      return true;
    case numbered_result::out_of_memory:
      break;
  }
  return false;
}

// Has mover put file under the name in the buffer: relative to the directory the naming opened,
// where it did, else to dirfd.
int move_to_backup_name(const backup_buffer &buffer, int dirfd, const char *file, unsigned int flags,
                        const backup_mover &mover) {
  if (buffer.directory_fd >= 0)
    return mover.move(mover.context, buffer.directory_fd, file + buffer.base_offset,
                      last_component(buffer.text.get()), flags);
  return mover.move(mover.context, dirfd, file, buffer.text.get(), flags);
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
  if (!start_backup_name(buffer, file)) return fail_backup(ENOMEM);
  bool trying = false;  // numbers are being tried one by one (see try_next_version)
  for (;;) {
    bool extended = true;
    if (trying)
      extended = fit_backup_name(buffer, dirfd);
    else if (!choose_backup_name(buffer, file, dirfd, type, &extended))
      return fail_backup(ENOMEM);
    // A numbered name must not replace a backup another process made meanwhile.
    unsigned int flags = type == simple_backups ? rename_replace : rename_no_replace;
    if (move_to_backup_name(buffer, dirfd, file, flags, mover) == 0) break;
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
