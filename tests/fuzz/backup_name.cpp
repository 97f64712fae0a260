// Backup naming on a real directory populated from the input: the old file must end up under
// exactly the name the naming rules give (the suffix, or ".~N~" with N one more than the highest
// well-formed number present), with its contents, and a failed rename must leave it in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "install/backup.h"
#include "fuzz_check.h"

namespace {

std::string scratch;

void remove_scratch() {
  if (DIR *dir = opendir(scratch.c_str())) {
    while (dirent *entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        unlink((scratch + "/" + entry->d_name).c_str());
    closedir(dir);
  }
  rmdir(scratch.c_str());
}

int open_scratch() {
  if (scratch.empty()) {
    char name[] = "/tmp/backup-fuzz.XXXXXX";
    check(mkdtemp(name) != nullptr);
    scratch = name;
    std::atexit(remove_scratch);
  }
  return open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
}

void empty_scratch(int dirfd) {
  DIR *dir = fdopendir(dup(dirfd));
  while (dirent *entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      unlinkat(dirfd, entry->d_name, 0);
  closedir(dir);
}

void write_file(int dirfd, const std::string &name, const std::string &contents) {
  int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0);
  check(write(fd, contents.data(), contents.size()) == ssize_t(contents.size()));
  close(fd);
}

std::string read_file(int dirfd, const std::string &name) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY);
  if (fd < 0) return "(absent)";
  char buffer[64];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return std::string(buffer, n > 0 ? std::size_t(n) : 0);
}

// A name usable in one directory: no slash, not "." or "..", not empty.
std::string entry_name(std::string_view piece) {
  std::string name(piece.substr(0, 100));
  for (char &c : name)
    if (c == '/') c = '_';
  return name;
}

// The version number after name ".~" in entry, when it is well formed ("1".."9", digits, "~").
std::string version_of(const std::string &entry, const std::string &file) {
  std::string prefix = file + ".~";
  if (entry.size() < prefix.size() + 2 || entry.compare(0, prefix.size(), prefix) != 0 || entry.back() != '~')
    return "";
  std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - 1);
  if (digits[0] < '1' || digits[0] > '9') return "";
  for (char c : digits)
    if (c < '0' || c > '9') return "";
  return digits;
}

bool numerically_below(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

bool is_own_last_component(const std::string &suffix) {
  if (suffix.empty() || suffix[0] == '/') return false;
  for (std::size_t i = 0; i + 1 < suffix.size(); ++i)
    if (suffix[i] == '/' && suffix[i + 1] != '/') return false;
  return true;
}

}  // namespace

// Layout: the type byte, then NUL-separated: the suffix, the file name, the other entries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  auto type = static_cast<backup_type>(1 + data[0] % 3);
  std::vector<std::string> fields;
  std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  while (!rest.empty() && fields.size() < 34) {
    std::size_t end = std::min(rest.find('\0'), rest.size());
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (fields.size() < 2) return 0;
  static std::string suffix;  // choose_backup_suffix keeps the pointer
  suffix = fields[0].substr(0, 20);
  choose_backup_suffix(suffix.c_str());
  std::string file = "f" + entry_name(fields[1]);

  int dirfd = open_scratch();
  check(dirfd >= 0);
  empty_scratch(dirfd);
  std::string highest;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    std::string entry = entry_name(fields[i]);
    if (entry.empty() || entry == "." || entry == ".." || entry == file) continue;
    write_file(dirfd, entry, "other");
    std::string version = version_of(entry, file);
    if (!version.empty() && (highest.empty() || !numerically_below(version, highest))) highest = version;
  }
  write_file(dirfd, file, "old contents");

  std::string effective_suffix = is_own_last_component(suffix) ? suffix : "~";
  bool numbered = type == numbered_backups || (type == numbered_existing_backups && !highest.empty());
  std::string expected =
      numbered ? file + ".~" + plus_one(highest.empty() ? "0" : highest) + "~" : file + effective_suffix;

  errno = 0;
  char *name = backup_rename(dirfd, file.c_str(), type);
  if (name == nullptr) {
    // Only a suffix ending in a slash names something a regular file cannot be renamed to.
    check(!numbered && expected.back() == '/' && errno != 0 && errno != ENOENT);
    check(read_file(dirfd, file) == "old contents");
  } else {
    check(expected == name);
    check(read_file(dirfd, name) == "old contents");
    check(faccessat(dirfd, file.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0);
    std::free(name);
  }
  close(dirfd);
  return 0;
}
