// The common start-up sequence of install and test.
#include "start_up.h"

#include <clocale>
#include <cstdlib>

#include "error.h"
#include "i18n.h"
#include "catalogue_directory.h"

void start_utility(const char *argv0, int fatal_status, void (*close_streams)()) {
  init_program_name(argv0);
  setlocale(LC_ALL, "");
  const char *catalogues = catalogue_directory();
  bindtextdomain(kitbox_text_domain, catalogues);
  // The library's catalogue is installed beside the utilities' one.
  bindtextdomain(portkit_text_domain, catalogues);
  textdomain(kitbox_text_domain);
  failure_status = fatal_status;
  atexit(close_streams);
}
