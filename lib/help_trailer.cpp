#include "kitbox/help_trailer.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "kitbox/i18n.h"
#include "kitbox/package_info.h"

const info_node info_node_map[] = {
    {"[", "test invocation"},
    {"kitbox", "Multi-call invocation"},
    {"sha224sum", "sha2 utilities"},
    {"sha256sum", "sha2 utilities"},
    {"sha384sum", "sha2 utilities"},
    {"sha512sum", "sha2 utilities"},
    {nullptr, nullptr},
};

namespace {

const char *info_node_of(const char *program_name) {
  for (const info_node *row = info_node_map; row->program != nullptr; ++row)
    if (std::strcmp(row->program, program_name) == 0) return row->node;
  return program_name;
}

// English readers do not need the invitation to report translation errors.
bool messages_may_be_translated() {
  // A null second argument only queries the current locale and leaves it unchanged.
  const char *locale = std::setlocale(LC_MESSAGES, nullptr);
  return locale != nullptr && std::strncmp(locale, "en_", 3) != 0;
}

}  // namespace

void print_help_trailer(const char *program_name) {
  const char *node = info_node_of(program_name);
  // Compares pointers, not text: "sha256sum" gives "sha2 utilities" with no suffix, while an
  // unlisted "cat" becomes "cat invocation".
  const char *suffix = node == program_name ? " invocation" : "";

  std::putchar('\n');
  std::printf(portkit_("Report bugs to: %s\n"), package_report_address);
  std::printf(portkit_("%s home page: <%s>\n"), package_name, package_home_address);
  std::printf(portkit_("General help using Orchard software: <%s>\n"), general_help_address);
  if (messages_may_be_translated())
    std::printf(_("Report translation errors to <%s>\n"), translation_team_address);
  // Nothing separates the two parts, so the address must bring its own trailing slash.
  std::printf(_("Full documentation <%s%s>\n"), package_home_address, program_name);
  std::printf(_("or available locally via: info '(kitbox) %s%s'\n"), node, suffix);
}
