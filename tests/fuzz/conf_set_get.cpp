// The editor's sets against the reader: see conf_set_get.h for the property and the input layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "conf_quiet.h"
#include "conf_set_get.h"
#include "fuzz_check.h"

namespace {

// The edited file lives in a directory of its own, in memory where the machine has /dev/shm, so
// that the editor's flushes cost nothing.
const std::string &directory() {
  static const std::string made = [] {
    std::string name =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/conf-set-get.XXXXXX");
    return mkdtemp(name.data()) != nullptr ? name : std::string("/tmp");
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  check(
      conf_set_get::check(std::string_view(reinterpret_cast<const char *>(data), size), directory()).empty());
  return 0;
}
