// The reserve is taken from malloc in pieces small enough to come from its heap: given back, they are
// there for the small allocations that follow, and taking them again uses the room that connections
// gave back to the heap, which a single large block could not.
#include "memory_reserve.h"

#include <array>
#include <cstddef>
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

}  // namespace

void install() {
  available();
  std::set_new_handler(spend);
}

bool available() {
  if (!spent) return true;
  for (void *&piece : pieces) {
    if (!piece && !(piece = std::malloc(piece_bytes))) return false;
  }
  spent = false;
  return true;
}

}  // namespace lobby::memory_reserve
