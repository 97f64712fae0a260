// Compares exception pointers through a reference to the equality operator that is bound to
// version CXXABI_1.3.3, so that only a library defining that version can satisfy it, and prints
// one line per comparison.
#include <cstdio>
#include <exception>
#include <stdexcept>

extern "C" bool versioned_equal(const std::exception_ptr &left,
                                const std::exception_ptr &right) __asm__("peq_caller_versioned_equal");
__asm__(
    ".symver peq_caller_versioned_equal,"
    "_ZNSt15__exception_ptreqERKNS_13exception_ptrES2_@CXXABI_1.3.3");

namespace {

void show(const char *comparison, const std::exception_ptr &left, const std::exception_ptr &right) {
  std::printf("%s: %s\n", comparison, versioned_equal(left, right) ? "equal" : "unequal");
}

}  // namespace

int main() {
  const std::exception_ptr empty;
  const std::exception_ptr other_empty;
  const std::exception_ptr caught = std::make_exception_ptr(std::runtime_error("lost"));
  const std::exception_ptr copy = caught;
  const std::exception_ptr same_value = std::make_exception_ptr(std::runtime_error("lost"));
  show("empty vs empty", empty, other_empty);
  show("exception vs itself", caught, caught);
  show("exception vs its copy", caught, copy);
  show("exception vs an equal exception", caught, same_value);
  show("exception vs empty", caught, empty);
  return 0;
}
