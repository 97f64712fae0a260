// An installation of this build into a temporary prefix, as `make install PREFIX=...` makes it.
#pragma once

#include <string>

namespace kitbox::testing {

// Installs the build into prefix; returns an empty text, or what went wrong.
std::string install_build_into(const std::string &prefix);

}  // namespace kitbox::testing
