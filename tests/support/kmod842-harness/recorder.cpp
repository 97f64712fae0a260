// Records the module's kernel calls and answers them; see recorder.h.
#include "harness/recorder.h"

#include <cstdlib>

namespace kmod842 {

// The single record that the entry points below share. As a function-local static it is built on
// the first call, so it is ready whichever caller comes first.
stand_in_kernel &kernel() {
  static stand_in_kernel instance;
  return instance;
}

// Frees the blocks still live before the assignment drops the only list of them, then puts each
// record and preset answer back to its default.
void reset_kernel() {
  for (const void *block : kernel().live_blocks) std::free(const_cast<void *>(block));
  kernel() = stand_in_kernel{};
}

namespace {

// Records the call before answering, so a call that is told to fail is listed too. The length goes
// out through dlen only with a result of 0, as the library promises it on success only.
int answer_library_call(std::vector<library_call> &calls, const library_call &call) {
  calls.push_back(call);
  if (kernel().library_result == 0) *call.dlen = kernel().produced_length;
  return kernel().library_result;
}

}  // namespace

}  // namespace kmod842

using kmod842::kernel;

extern "C" {

int harness_on_register(const void *descriptor, const harness_scomp_view *view) {
  kernel().registrations.push_back({descriptor, *view});
  return kernel().registration_result;
}

void harness_on_unregister(const void *descriptor) {
  kernel().unregistrations.push_back(descriptor);
}

void *harness_on_large_alloc(unsigned long size, unsigned int flags) {
  void *block = kernel().allocations_fail ? nullptr : std::malloc(size);
  if (block) kernel().live_blocks.insert(block);
  // A refused allocation is recorded as well, with a null block.
  kernel().allocations.push_back({size, flags, block});
  return block;
}

void harness_on_free(const void *block) {
  kernel().frees.push_back(block);
  // A block that is not live, such as one freed twice, is only noted, because handing it to
  // std::free would be undefined.
  if (kernel().live_blocks.erase(block) == 0) {
    kernel().stray_frees.push_back(block);
    return;
  }
  std::free(const_cast<void *>(block));
}

int harness_on_compress(const unsigned char *src, unsigned int slen, unsigned char *dst,
                        unsigned int *dlen, void *wmem) {
  // The capacity is copied out of *dlen here, before the answer can overwrite it.
  return kmod842::answer_library_call(kernel().compressions, {src, slen, dst, dlen, *dlen, wmem});
}

int harness_on_decompress(const unsigned char *src, unsigned int slen, unsigned char *dst,
                          unsigned int *dlen) {
  return kmod842::answer_library_call(kernel().decompressions,
                                      {src, slen, dst, dlen, *dlen, nullptr});
}

}  // extern "C"
