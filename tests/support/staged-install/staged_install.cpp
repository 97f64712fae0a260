/*
 * Installs the build tree through cmake, with DESTDIR set only in the child's environment, and
 * turns a nonzero exit status into a readable message.
 */
#include "testing/staged_install.h"

#include "testing/process.h"

namespace kitbox::testing {

std::string install_build_under(const std::string &destdir) {
  run_options options;
  options.env = {"DESTDIR=" + destdir};
  const run_result result = run_program({CMAKE_COMMAND, "--install", BUILD_DIR}, options);
  if (result.status == 0) return {};
  return "cmake --install failed with status " + std::to_string(result.status) + ": " + result.err;
}

}  // namespace kitbox::testing
