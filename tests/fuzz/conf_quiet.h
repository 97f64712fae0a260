// Set-up of the configuration library's fuzz targets: its diagnostics, which every odd input
// provokes, go nowhere.
#pragma once

#include "xlator/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log_to_stderr(0);
  log_to_syslog(0);
  return 0;
}
