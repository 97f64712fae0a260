// A small tmpfs mounted for one test in a private mount namespace of the test process (ctest runs
// every case in a process of its own), and a filler file that takes all but a given amount of it.
#pragma once

#include <cstddef>
#include <string>

#include "testing/temp_dir.h"

namespace kitbox::faults {

class small_filesystem {
 public:
  // Mounts a tmpfs of size bytes (and at most inodes files and directories, when not 0); usable() is
  // false (with reason()) where the machine cannot mount.
  explicit small_filesystem(std::size_t size, std::size_t inodes = 0);
  ~small_filesystem();
  small_filesystem(const small_filesystem &) = delete;
  small_filesystem &operator=(const small_filesystem &) = delete;

  bool usable() const { return mounted_; }
  const std::string &reason() const { return reason_; }
  std::string path() const { return mount_point_; }
  std::string operator/(const std::string &name) const { return mount_point_ + "/" + name; }

  // Writes a filler file until the file system is full, then gives back about slack bytes.
  void fill_leaving(std::size_t slack);
  // Bytes still free for an ordinary file.
  std::size_t available() const;

 private:
  kitbox::testing::temp_dir scratch_;
  std::string mount_point_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace kitbox::faults
