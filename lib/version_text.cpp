#include "kitbox/version_text.h"

#include <cstdarg>

#include "kitbox/i18n.h"
#include "kitbox/package_info.h"

namespace {

// Nine names are shown at most; a tenth only turns the credit into "and others".
constexpr int most_named_authors = 10;

// Each count has its own complete sentence, so a translation can reorder names and punctuation
// freely. Expects count between 0 and most_named_authors, with that many valid entries in names.
void print_authors(std::FILE *stream, const char *const *names, int count) {
  switch (count) {
    case 0:
      break;
    case 1:
      std::fprintf(stream, portkit_("Written by %s.\n"), names[0]);
      break;
    case 2:
      std::fprintf(stream, portkit_("Written by %s and %s.\n"), names[0], names[1]);
      break;
    case 3:
      std::fprintf(stream, portkit_("Written by %s, %s, and %s.\n"), names[0], names[1], names[2]);
      break;
    case 4:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\nand %s.\n"), names[0], names[1], names[2],
                   names[3]);
      break;
    case 5:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\n%s, and %s.\n"), names[0], names[1], names[2],
                   names[3], names[4]);
      break;
    case 6:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\n%s, %s, and %s.\n"), names[0], names[1],
                   names[2], names[3], names[4], names[5]);
      break;
    case 7:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), names[0], names[1],
                   names[2], names[3], names[4], names[5], names[6]);
      break;
    case 8:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), names[0], names[1],
                   names[2], names[3], names[4], names[5], names[6], names[7]);
      break;
    case 9:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), names[0],
                   names[1], names[2], names[3], names[4], names[5], names[6], names[7], names[8]);
      break;
    // Reached with a count of 10: names[0] to names[8] are printed and names[9] is left out.
    default:
      std::fprintf(stream, portkit_("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"),
                   names[0], names[1], names[2], names[3], names[4], names[5], names[6], names[7], names[8]);
      break;
  }
}

}  // namespace

void print_version_text(std::FILE *stream, const char *command_name, const char *package, const char *version,
                        ...) {
  const char *names[most_named_authors];
  int count = 0;
  std::va_list authors;
  va_start(authors, version);
  // The bound is tested before each read, so names cannot overflow: given twelve authors, the loop
  // stores ten and leaves two unread. Given three and the null, it stops with count at 3.
  while (count < most_named_authors) {
    const char *name = va_arg(authors, const char *);
    if (name == nullptr) break;
    names[count++] = name;
  }
  va_end(authors);

  std::fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  // The notice uses package_name, not the package argument printed on the line above.
  std::fprintf(stream, portkit_("Copyright %s %d the %s authors.\n"), portkit_("(C)"), notice_year,
               package_name);
  std::fprintf(stream,
               portkit_("Licence: the terms published at <%s>.\n"
                        "You may change and pass on this software under those terms.\n"
                        "It comes with no warranty, as far as the law allows.\n"),
               licence_address);
  // Written even when count is 0, so credits printed by the caller still follow a blank line.
  std::fputs("\n", stream);
  print_authors(stream, names, count);
}
