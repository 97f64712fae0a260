/*
 * Installs the build by running cmake --install with another prefix, and with DESTDIR unset so
 * that an inherited value can't go in front of it.
 */
#include "staged-install.h"

#include "testing/process.h"

namespace kitbox::testing {

std::string install_build_into(const std::string &prefix) {
  run_options options;
  options.env = {"DESTDIR"};
  const run_result result =
      run_program({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix}, options);
  if (result.status == 0) return {};
  return "cmake --install failed with status " + std::to_string(result.status) + ": " + result.err;
}

}  // namespace kitbox::testing
