// The reserve is taken from malloc in pieces small enough to come from its heap: given back, they are
// there for the small allocations that follow, and taking them again uses the room that connections
// gave back to the heap, which a single large block could not. Pieces taken again come from memory
// that was in use, so their pages are given back to the system: a reserve is never read, and resident
// it would keep the broker at 4 MiB more than it needs after every shortage.
#include "memory_reserve.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace lobby::memory_reserve {
namespace {

// Room for Asio's operations and the broker's lines while the largest payload buffer takes its share.
constexpr std::size_t piece_bytes = 32 * 1024;
std::array<void *, 128> pieces{};
bool spent = true;

// The new-handler: operator new tries again after it returns.
void spend() {
  if (spent) throw std::bad_alloc();
  for (void *&piece : pieces) {
    std::free(piece);
    piece = nullptr;
  }
  spent = true;
}

// The whole pages inside a piece, which are ours alone (the allocator's own bytes lie outside).
void discard_pages(void *piece) {
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto start = (reinterpret_cast<std::uintptr_t>(piece) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(piece) + piece_bytes) & ~(page - 1);
  if (start < end) ::madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

}  // namespace

void install() {
  available();
  std::set_new_handler(spend);
}

bool available() {
  if (!spent) return true;
  for (void *&piece : pieces) {
    if (piece) continue;
    if (!(piece = std::malloc(piece_bytes))) return false;
    discard_pages(piece);
  }
  spent = false;
  return true;
}

}  // namespace lobby::memory_reserve
