// The editor's sets against the reader: see conf_set_get.h for the property and the input layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "conf-set-get/conf_set_get.h"
#include "conf_quiet.h"
#include "fuzz_check.h"

namespace {

// The edited file lives in a directory of its own, in memory where the machine has /dev/shm, so
// that the editor's flushes cost nothing; it goes when the process ends.
class scratch_directory {
 public:
  scratch_directory() {
    path_ = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/conf-set-get.XXXXXX");
    check(mkdtemp(path_.data()) != nullptr);
  }
  ~scratch_directory() {
    unlink((path_ + "/set-get.conf").c_str());
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

const std::string &directory() {
  static const scratch_directory made;
  return made.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  check(
      conf_set_get::check(std::string_view(reinterpret_cast<const char *>(data), size), directory()).empty());
  return 0;
}
