// The 842 module loaded into the stand-in kernel: what it registers, what it allocates and frees,
// and how it forwards compression and decompression to the 842 library.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "harness/bridge.h"
#include "harness/recorder.h"

namespace {

using kmod842::kernel;

// The records behind kernel() are shared by all tests, so they are cleared before and after each
// one. Without that, a registration left by one test would break the count that load() checks in
// the next.
class Module : public ::testing::Test {
 protected:
  void SetUp() override { kmod842::reset_kernel(); }
  void TearDown() override { kmod842::reset_kernel(); }

  // A void function, because a failing ASSERT_ macro returns from the function it stands in.
  static void load() {
    ASSERT_EQ(harness_load_module(), 0);
    ASSERT_EQ(kernel().registrations.size(), 1u);
  }
};

TEST_F(Module, LoadRegistersTheScompDescriptor) {
  load();
  const auto &view = kernel().registrations[0].view;
  EXPECT_STREQ(view.name, "842");
  EXPECT_STREQ(view.driver_name, "842-scomp");
  EXPECT_EQ(view.priority, 100);
  EXPECT_EQ(view.module, harness_module());
  EXPECT_EQ(view.flags, 0u);
  EXPECT_TRUE(view.has_compress);
  EXPECT_TRUE(view.has_decompress);
  EXPECT_TRUE(view.has_alloc_ctx);
  EXPECT_TRUE(view.has_free_ctx);
  // Loading allocates nothing; the first block is requested when a stream context is.
  EXPECT_TRUE(kernel().allocations.empty());
  EXPECT_TRUE(kernel().unregistrations.empty());
}

TEST_F(Module, LoadFailsWithTheRegistrationError) {
  for (const int error : {-EEXIST, -ENOMEM, -EINVAL, -EBUSY}) {
    // The fixture clears the records once per test, not once per pass. Without this reset the
    // second error would find two registrations.
    kmod842::reset_kernel();
    kernel().registration_result = error;
    EXPECT_EQ(harness_load_module(), error);
    // A refused registration is still recorded, so the count of 1 shows one attempt and no retry.
    // With nothing registered, there is nothing to take back either.
    EXPECT_EQ(kernel().registrations.size(), 1u) << error;
    EXPECT_TRUE(kernel().unregistrations.empty()) << error;
  }
}

TEST_F(Module, UnloadUnregistersTheRegisteredDescriptor) {
  load();
  harness_unload_module();
  // Compares addresses: the descriptor handed back must be the very object that was registered.
  // Unloading leaves the registration record in place, so its descriptor can still be read here.
  EXPECT_EQ(kernel().unregistrations, std::vector<const void *>{kernel().registrations[0].descriptor});
  EXPECT_EQ(kernel().registrations.size(), 1u);
}

TEST_F(Module, StreamContextIsA61440ByteNormalKernelAllocation) {
  load();
  void *ctx = harness_stream_alloc_ctx();
  EXPECT_EQ(harness_error_of(ctx), 0);
  ASSERT_EQ(kernel().allocations.size(), 1u);
  // 61440 bytes are 60 KiB, or 15 pages of 4096.
  EXPECT_EQ(kernel().allocations[0].size, 61440u);
  EXPECT_EQ(kernel().allocations[0].flags, harness_gfp_kernel());
  EXPECT_EQ(kernel().allocations[0].block, ctx);

  harness_stream_free_ctx(ctx);
  EXPECT_EQ(kernel().frees, std::vector<const void *>{ctx});
  EXPECT_TRUE(kernel().stray_frees.empty());
  EXPECT_TRUE(kernel().live_blocks.empty());
}

TEST_F(Module, EveryStreamGetsItsOwnWorkspace) {
  load();
  void *first = harness_stream_alloc_ctx();
  void *second = harness_stream_alloc_ctx();
  EXPECT_EQ(kernel().allocations.size(), 2u);
  // One workspace shared by both streams would show up here as equal pointers, or above as a
  // single allocation.
  EXPECT_NE(first, second);
  harness_stream_free_ctx(second);
  harness_stream_free_ctx(first);
  EXPECT_TRUE(kernel().live_blocks.empty());
  EXPECT_TRUE(kernel().stray_frees.empty());
}

TEST_F(Module, FailedStreamContextAllocationIsTheEnomemErrorPointer) {
  load();
  kernel().allocations_fail = true;
  void *ctx = harness_stream_alloc_ctx();
  // 12 is ENOMEM on Linux. The error travels inside the returned pointer, from which
  // harness_error_of reads it; for a usable context it gives 0.
  EXPECT_EQ(harness_error_of(ctx), -12);
  // The failed request is recorded as well, so its size can still be checked.
  ASSERT_EQ(kernel().allocations.size(), 1u);
  EXPECT_EQ(kernel().allocations[0].size, 61440u);
  EXPECT_TRUE(kernel().frees.empty());
}

struct forwarding_case {
  const char *name;
  bool compress;
  int library_result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const forwarding_case &c, std::ostream *out) { *out << c.name; }

class Forwarding : public Module, public ::testing::WithParamInterface<forwarding_case> {};

TEST_P(Forwarding, PassesTheArgumentsToTheLibraryAndItsResultBack) {
  const auto &c = GetParam();
  load();
  void *ctx = harness_stream_alloc_ctx();
  ASSERT_EQ(harness_error_of(ctx), 0);
  kernel().library_result = c.library_result;
  // 17 differs from the input length 40 and the capacity 32, so finding it in dlen shows that it
  // came from the library.
  kernel().produced_length = 17;

  int tfm_stand_in = 0;
  unsigned char src[64] = {0x84, 0x2};
  unsigned char dst[32] = {};
  unsigned int dlen = sizeof dst;
  const int result = c.compress ? harness_stream_compress(&tfm_stand_in, src, 40, dst, &dlen, ctx)
                                : harness_stream_decompress(&tfm_stand_in, src, 40, dst, &dlen, ctx);

  EXPECT_EQ(result, c.library_result);
  const auto &calls = c.compress ? kernel().compressions : kernel().decompressions;
  const auto &other = c.compress ? kernel().decompressions : kernel().compressions;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(other.empty());
  // The buffers are compared by address, so a copy made on the way to the library would fail even
  // with equal contents.
  EXPECT_EQ(calls[0].src, src);
  EXPECT_EQ(calls[0].slen, 40u);
  EXPECT_EQ(calls[0].dst, dst);
  EXPECT_EQ(calls[0].dlen, &dlen);
  // dlen works both ways: the library sees the capacity 32 on entry, and on success the caller
  // finds 17 there.
  EXPECT_EQ(calls[0].capacity, sizeof dst);
  if (c.compress) {
    EXPECT_EQ(calls[0].workspace, ctx);
  }
  // After an error dlen must still hold 32.
  EXPECT_EQ(dlen, c.library_result == 0 ? 17u : sizeof dst);
  // The one allocation is the context made above; neither direction may allocate during the call.
  EXPECT_EQ(kernel().allocations.size(), 1u);
  harness_stream_free_ctx(ctx);
}

// The last argument turns each case name into part of the test name, where GoogleTest accepts only
// letters, digits and underscores and needs every name to be distinct.
INSTANTIATE_TEST_SUITE_P(Library, Forwarding,
                         ::testing::Values(forwarding_case{"compress_succeeds", true, 0},
                                           forwarding_case{"compress_destination_too_small", true, -ENOSPC},
                                           forwarding_case{"compress_rejects_input", true, -EINVAL},
                                           forwarding_case{"decompress_succeeds", false, 0},
                                           forwarding_case{"decompress_destination_too_small", false,
                                                           -ENOSPC},
                                           forwarding_case{"decompress_corrupt_input", false, -EINVAL}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
