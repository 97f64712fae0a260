// The blocks the event loop keeps for reuse go back, when its thread ends, to the allocator that gave
// them out. This program replaces operator new and delete with a pair that records every block it
// hands out, so a block of another allocator reaching operator delete is seen, not merely tolerated
// because the C library happens to free both kinds alike.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "loop_runner.h"

namespace {

// Open addressing over addresses; all of it static, since it serves allocations made before main. A
// freed entry becomes a tombstone (1), reused by later blocks, so that entries behind it stay reachable.
constexpr std::size_t table_size = std::size_t{1} << 20;
constexpr std::uintptr_t tombstone = 1;
std::atomic<std::uintptr_t> given_out[table_size];
std::atomic<int> foreign_deletes{0};

std::size_t slot_of(std::uintptr_t address) { return (address >> 4) * 0x9E3779B97F4A7C15u >> 44; }

void record(void *block) {
  auto address = reinterpret_cast<std::uintptr_t>(block);
  for (std::size_t i = slot_of(address);; i = (i + 1) % table_size) {
    std::uintptr_t seen = given_out[i].load();
    if ((seen == 0 || seen == tombstone) && given_out[i].compare_exchange_strong(seen, address)) return;
  }
}

bool forget(void *block) {
  auto address = reinterpret_cast<std::uintptr_t>(block);
  for (std::size_t i = slot_of(address), probes = 0; probes < table_size; i = (i + 1) % table_size, ++probes) {
    std::uintptr_t seen = given_out[i].load();
    if (seen == 0) return false;
    if (seen == address && given_out[i].compare_exchange_strong(seen, tombstone)) return true;
  }
  return false;
}

}  // namespace

// Every unaligned form, so that none falls back to the C++ library's own (or a sanitizer's) pair.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  void *block = std::malloc(size ? size : 1);
  if (block) record(block);
  return block;
}
void *operator new(std::size_t size) {
  if (void *block = operator new(size, std::nothrow)) return block;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return operator new(size, std::nothrow); }

void operator delete(void *block) noexcept {
  if (!block) return;
  if (!forget(block)) ++foreign_deletes;
  std::free(block);
}
void operator delete(void *block, std::size_t) noexcept { operator delete(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { operator delete(block); }
void operator delete[](void *block) noexcept { operator delete(block); }
void operator delete[](void *block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { operator delete(block); }

namespace lobby {
namespace {

TEST(LoopAllocation, BlocksKeptByAnEndedLoopThreadGoBackToTheirOwnAllocator) {
  asio::io_context io(ASIO_CONCURRENCY_HINT_UNSAFE);
  LoopRunner runner(io);
  int renewals = 3;
  // Every post takes a block through the loop's allocator, which the running thread keeps for reuse.
  std::function<void()> step = [&] {
    if (renewals-- > 0) runner.renew();
    for (int i = 0; i < 4; ++i) asio::post(io, [] {});
    if (renewals >= 0) asio::post(io, step);
  };
  asio::post(io, step);
  int before = foreign_deletes.load();
  runner.run();
  EXPECT_EQ(foreign_deletes.load() - before, 0);
}

}  // namespace
}  // namespace lobby
