// Memory (4 MiB) held back for the broker's own small allocations once the process runs out of it. Asio
// cannot fail an operation it is starting, so a lack of memory there would end the process: the
// first allocation that fails instead frees the reserve and is tried again. While the reserve is
// spent the broker takes no new connections and no more payload, until it can take the reserve again.
#pragma once

namespace lobby::memory_reserve {

// Takes the reserve and makes allocation failures draw on it.
void install();

// Whether the reserve is there, taking it again if it was spent and memory allows.
bool available();

}  // namespace lobby::memory_reserve
