// An installation of this build staged under a temporary directory, as `make install DESTDIR=...`
// makes it: every installed path is the configured one with the directory put in front.
#pragma once

#include <string>

namespace kitbox::testing {

// Installs the build under destdir; returns an empty text, or what went wrong.
std::string install_build_under(const std::string &destdir);

}  // namespace kitbox::testing
