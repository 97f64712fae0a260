// Equality of two exception pointers, exported under the mangled name of the standard library's
// operator so that programs bound to that name at version CXXABI_1.3.3 find it here.
//
// The operator is defined through an assembler name instead of by reopening namespace std: the
// standard headers may define the same operator inline, and this file must not depend on how.

namespace {

// The part of an exception pointer this operator looks at: its single handle, null when empty.
struct exception_ptr_handle {
  const void *handle;
};

}  // namespace

extern "C" bool exception_ptr_equal(
    const exception_ptr_handle &left,
    const exception_ptr_handle &right) __asm__("_ZNSt15__exception_ptreqERKNS_13exception_ptrES2_");

// Compares the handles only: reference counts and the exception objects stay untouched.
bool exception_ptr_equal(const exception_ptr_handle &left, const exception_ptr_handle &right) {
  return left.handle == right.handle;
}
