// System error texts: the description alone is not enough to tell errors apart in a report.
#include "lobby/system_error.h"

#include <cstring>

namespace lobby {

std::string system_error_text(int error_number) {
  const char *description = strerrordesc_np(error_number);
  std::string number = std::to_string(error_number);
  return (description ? std::string(description) : "Unknown error " + number) + " (os error " + number + ")";
}

}  // namespace lobby
