// The exit status of the library's fatal paths, and the allocation-failure exit.
#include <cstdlib>

#include "kitbox/error.h"
#include "kitbox/i18n.h"

int failure_status = 1;

void report_out_of_memory() {
  error(failure_status, 0, "%s", portkit_("memory exhausted"));
  // Reached only when failure_status is 0: a caller that cannot go on must not return.
  abort();
}
