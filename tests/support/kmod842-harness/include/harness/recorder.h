// The user-space side of the stand-in kernel: records every kernel call the module makes and
// answers it as the test has chosen (registration result, allocation failure, the 842 library's
// result and produced length).
#pragma once

#include <cstddef>
#include <set>
#include <vector>

#include "harness/bridge.h"

namespace kmod842 {

struct registration {
  const void *descriptor;
  harness_scomp_view view;  // as the crypto API read it at registration
};

struct allocation {
  std::size_t size;
  unsigned int flags;
  void *block;  // null when the allocation was made to fail
};

struct library_call {
  const unsigned char *src;
  unsigned int slen;
  unsigned char *dst;
  unsigned int *dlen;
  unsigned int capacity;  // *dlen on entry
  void *workspace;        // compression only
};

struct stand_in_kernel {
  // Answers to the next calls.
  int registration_result = 0;
  bool allocations_fail = false;
  int library_result = 0;
  unsigned int produced_length = 0;  // stored through dlen when the library succeeds

  // What the module asked for, in order.
  std::vector<registration> registrations;
  std::vector<const void *> unregistrations;
  std::vector<allocation> allocations;
  std::vector<const void *> frees;
  std::vector<const void *> stray_frees;  // blocks this kernel never handed out, or freed twice
  std::vector<library_call> compressions;
  std::vector<library_call> decompressions;

  std::set<const void *> live_blocks;
};

// The one stand-in kernel the module runs against.
stand_in_kernel &kernel();

// Forgets all records and answers, releasing the blocks the module still holds.
void reset_kernel();

}  // namespace kmod842
