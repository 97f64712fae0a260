// A fresh temporary directory for one test, removed with everything in it at destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kitbox::testing {

class temp_dir {
 public:
  // base: the directory to create it in (default: $TMPDIR or /tmp).
  explicit temp_dir(std::string_view base = {});
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // path()/name
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers for fixtures; they abort the test program on failure.
void write_file(const std::string &path, std::string_view contents, mode_t mode = 0644);
std::string read_file(const std::string &path);

// Whether path names anything, a symbolic link counting as itself, not as its target.
bool exists(const std::string &path);

// Removes a tree, making directories writable first where needed.
void remove_tree(const std::string &path);

}  // namespace kitbox::testing
