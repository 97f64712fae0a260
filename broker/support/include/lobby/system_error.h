// The text of a system error, as the broker and its clients report it.
#pragma once

#include <string>

namespace lobby {

// "<description> (os error <n>)" for a system error number.
std::string system_error_text(int error_number);

}  // namespace lobby
