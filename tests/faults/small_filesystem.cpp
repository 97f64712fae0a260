// Mounting goes through a private mount namespace so that nothing is visible outside the test
// process, and the mount disappears with the process even when a test dies half-way.
#include "small_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kitbox::faults {

// A failed mkdir throws, but a refused unshare or mount only fills reason_ and leaves mounted_
// false, so a test can ask usable() and skip. mount_point_ is built from scratch_, which must
// therefore stay declared before it.
small_filesystem::small_filesystem(std::size_t size, std::size_t inodes) : mount_point_(scratch_ / "fs") {
  if (::mkdir(mount_point_.c_str(), 0755) != 0)
    throw std::runtime_error("mkdir: " + std::string(strerror(errno)));
  if (::unshare(CLONE_NEWNS) != 0) {
    reason_ = std::string("cannot make a private mount namespace: ") + strerror(errno);
    return;
  }
  // A new namespace copies the propagation type of its mounts, so without this step a shared
  // parent would pass the tmpfs on to the original namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason_ = std::string("cannot make the mounts private: ") + strerror(errno);
    return;
  }
  std::string options = "size=" + std::to_string(size) + ",mode=0755";
  // With 0 the option is left out, so the kernel's default inode limit applies.
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  if (::mount("kitbox-faults", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
    return;
  }
  mounted_ = true;
}

small_filesystem::~small_filesystem() {
  // Runs before scratch_ is destroyed; the lazy detach succeeds even while files are open.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

void small_filesystem::fill_leaving(std::size_t slack) {
  std::string filler = *this / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("open filler: " + std::string(strerror(errno)));
  std::vector<char> block(64 * 1024, 'f');
  off_t written = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    // A short write still counts; the next one then fails on the full file system and ends the
    // loop.
    if (n <= 0) break;
    written += n;
  }
  // With 1048576 bytes written and a slack of 4096, the filler shrinks to 1044480; a slack of at
  // least the written size empties it.
  if (::ftruncate(fd, written > off_t(slack) ? written - off_t(slack) : 0) != 0)
    throw std::runtime_error("truncate filler: " + std::string(strerror(errno)));
  ::close(fd);
}

std::size_t small_filesystem::available() const {
  struct statvfs st;
  // A failed query also yields 0, just like a full file system.
  if (::statvfs(mount_point_.c_str(), &st) != 0) return 0;
  return std::size_t(st.f_bavail) * st.f_frsize;
}

}  // namespace kitbox::faults
