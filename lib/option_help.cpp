#include "kitbox/option_help.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kitbox/package_info.h"

namespace {

enum class hyperlink_mode { undecided, plain, rich };
hyperlink_mode link_mode = hyperlink_mode::undecided;

// Whether standard output is a terminal does not matter: pagers and terminal logs show links too.
hyperlink_mode decide_link_mode() {
  const char *term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return hyperlink_mode::plain;
  return hyperlink_mode::rich;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

struct anchor_choice {
  const char *start;
  bool short_options;  // the emphasis may still run over "-x ARG" separated by single blanks
};

// Option entries start with their first dash; a line of prose (two blanks before any dash) is
// linked by its first word instead.
anchor_choice choose_anchor(const char *first) {
  const char *dash = std::strchr(first, '-');
  if (dash == nullptr) return {first, false};
  if (dash == first) return {dash, true};
  int blanks = 0;
  for (const char *p = first; p < dash && blanks < 2; ++p)
    if (is_space(*p)) ++blanks;
  if (blanks == 2) return {first, false};
  return {dash, true};
}

const char *emphasis_end(const char *from, bool short_options) {
  for (const char *p = from;; ++p) {
    char c = *p;
    if (c == '\0' || c == '\n' || c == '\t') return p;
    if (c == '-') {
      if (p[1] == '-') short_options = false;
      continue;
    }
    if (is_space(c)) {
      if (is_space(p[1])) return p;
      if (!short_options && p[1] != '-') return p;
    }
  }
}

}  // namespace

void print_option_help(const char *command_name, const char *entry) {
  if (link_mode == hyperlink_mode::undecided) link_mode = decide_link_mode();
  if (link_mode == hyperlink_mode::plain) {
    std::fputs(entry, stdout);
    return;
  }

  std::size_t lead = std::strspn(entry, " \t\n");
  const char *first = entry + lead;
  anchor_choice anchor = choose_anchor(first);
  int anchor_length = static_cast<int>(std::strcspn(anchor.start, ",=[ \n"));
  const char *end = emphasis_end(anchor.start + anchor_length, anchor.short_options);

  std::fwrite(entry, 1, lead, stdout);
  if (std::strncmp(anchor.start, "--help", 6) == 0 || std::strncmp(anchor.start, "--version", 9) == 0)
    std::printf("\033]8;;%s%s#%s%.*s", package_home_address, command_name, command_name, anchor_length,
                anchor.start);
  else
    std::printf("\033]8;;%s#%s%.*s", package_manual_address, command_name, anchor_length, anchor.start);
  std::fputs("\033\\\033[1m", stdout);
  std::fwrite(first, 1, static_cast<std::size_t>(end - first), stdout);
  std::fputs("\033[0m\033]8;;\033\\", stdout);
  std::fputs(end, stdout);
}
