// The common start-up sequence of install and test, and the text domains bound on first use.
#include "kitbox/start_up.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "catalogue_directory.h"
#include "kitbox/error.h"
#include "kitbox/i18n.h"

namespace {

bool text_domains_pending = false;

}  // namespace

void start_utility(const char *argv0, int fatal_status, void (*close_streams)()) {
  init_program_name(argv0);
  setlocale(LC_ALL, "");
  text_domains_pending = true;
  failure_status = fatal_status;
  atexit(close_streams);
}

void bind_text_domains_before_lookup() {
  if (!text_domains_pending) return;
  text_domains_pending = false;
  // A message is often translated among the arguments of a diagnostic that also reads errno.
  const int saved_errno = errno;
  const char *catalogues = catalogue_directory();
  bindtextdomain(kitbox_text_domain, catalogues);
  // The library's catalogue is installed beside the utilities' one.
  bindtextdomain(portkit_text_domain, catalogues);
  textdomain(kitbox_text_domain);
  errno = saved_errno;
}
