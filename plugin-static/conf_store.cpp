// Storage of the table's records: records are carved out of 64 KiB blocks, and a block goes back to
// the system when the last record in it is freed, so that loading and clearing a large
// configuration cost one allocation per block rather than one per binding.
#include <cstddef>
#include <cstdlib>

#include "conf_internal.h"

// Under the address sanitizer each record is its own allocation, so that a use after free is seen.
#if defined(__SANITIZE_ADDRESS__)
#define CONF_STORE_SINGLE_RECORDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONF_STORE_SINGLE_RECORDS 1
#endif
#endif

#if defined(CONF_STORE_SINGLE_RECORDS)
void *conf_store_alloc(size_t size) { return malloc(size); }
void conf_store_free(void *record) { free(record); }
#else

namespace {

constexpr size_t block_size = size_t{64} << 10;
constexpr size_t alignment = alignof(max_align_t);

constexpr size_t rounded(size_t size) { return (size + alignment - 1) & ~(alignment - 1); }

struct block {
  size_t live; // records handed out and not yet freed
  size_t used; // bytes handed out, this header included
};

// Every record is preceded by its block, so freeing needs no search.
struct alignas(alignment) record_prefix {
  block *owner;
};

constexpr size_t header_size = rounded(sizeof(block));
// Larger records get a block of their own, so a long value cannot waste most of a shared block.
constexpr size_t largest_shared = block_size / 4;

block *current; // where new records go

block *new_block(size_t size) {
  auto *fresh = static_cast<block *>(malloc(size));
  if (fresh != nullptr)
    *fresh = {0, header_size};
  return fresh;
}

void *carve(block *from, size_t need) {
  auto *prefix = reinterpret_cast<record_prefix *>(reinterpret_cast<char *>(from) + from->used);
  prefix->owner = from;
  from->used += need;
  ++from->live;
  return prefix + 1;
}

} // namespace

void *conf_store_alloc(size_t size) {
  size_t need = rounded(sizeof(record_prefix) + size);
  if (need > largest_shared) {
    block *own = new_block(header_size + need);
    return own != nullptr ? carve(own, need) : nullptr;
  }
  // A full block still holds records (an emptied one starts over), so it is freed with its last.
  if (current == nullptr || current->used + need > block_size) {
    block *fresh = new_block(block_size);
    if (fresh == nullptr)
      return nullptr;
    current = fresh;
  }
  return carve(current, need);
}

void conf_store_free(void *record) {
  if (record == nullptr)
    return;
  block *owner = (static_cast<record_prefix *>(record) - 1)->owner;
  if (--owner->live != 0)
    return;
  if (owner == current)
    owner->used = header_size; // empty again: fill it from the start
  else
    free(owner);
}
#endif
