// The editor's sets against the reader: see conf_set_get.h for the property and the input layout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conf_quiet.h"
#include "conf_set_get.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  check(conf_set_get::check(std::string_view(reinterpret_cast<const char *>(data), size)).empty());
  return 0;
}
