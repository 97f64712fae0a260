// Temporary directories and whole-file fixtures for tests.
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kitbox::testing {
namespace {

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + strerror(errno)); }

// Adds the owner's read, write and search bits and keeps the others, so 0500 becomes 0700. Files
// are left alone, since removing one needs rights on its directory and not on the file. Returning
// 0 keeps the walk going.
int make_writable(const char *path, const struct stat *st, int type, FTW *) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

int remove_entry(const char *path, const struct stat *, int type, FTW *) {
  // FTW_DP marks a directory whose contents have been visited already, so it should be empty by
  // the time rmdir sees it.
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

}  // namespace

temp_dir::temp_dir(std::string_view base) {
  std::string where(base);
  // An unset TMPDIR and an empty one both lead to /tmp.
  if (where.empty()) {
    const char *tmp = getenv("TMPDIR");
    where = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = where + "/kitbox-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place and creates the directory with mode 0700,
  // closed to other users.
  if (!mkdtemp(pattern.data())) fail("mkdtemp " + pattern);
  path_ = pattern;
}

temp_dir::~temp_dir() { remove_tree(path_); }

std::string temp_dir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

void write_file(const std::string &path, std::string_view contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  size_t done = 0;
  while (done < contents.size()) {
    // A write may take only part of the data, so the loop goes on from what is done.
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      fail("write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for a file that exists already; fchmod
  // sets it exactly.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) fail("close " + path);
}

std::string read_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      fail("read " + path);
    }
    // Reading until 0 bytes come back needs no size in advance.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

bool exists(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

void remove_tree(const std::string &path) {
  // Two walks: the first opens directories from the top down, the second removes from the bottom
  // up. FTW_PHYS keeps both from following symbolic links out of the tree, and 16 limits the
  // directories held open at once.
  nftw(path.c_str(), make_writable, 16, FTW_PHYS);
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace kitbox::testing
