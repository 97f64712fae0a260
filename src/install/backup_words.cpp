// The backup vocabulary of the command line: the control words that choose a backup type and
// the suffix of simple backups.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/backup.h"
#include "kitbox/error.h"
#include "install/file_name.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"

// Turns the user's backup settings into the values the renaming code works with: a backup type
// from a control word, and the shared suffix pointer, which holds "~" until it is set. The suffix
// should be chosen before the first backup is made, since backup_rename reads the pointer on each
// call. A bad word ends the process, while an unusable suffix quietly falls back to "~".
const char *simple_backup_suffix = "~";

namespace {

struct control_word {
  const char *word;
  backup_type type;
};

// Synonyms are adjacent: the listing of valid words groups them by this order.
constexpr control_word control_words[] = {
    {"none", no_backups},
    {"off", no_backups},
    {"simple", simple_backups},
    {"never", simple_backups},
    {"existing", numbered_existing_backups},
    {"nil", numbered_existing_backups},
    {"numbered", numbered_backups},
    {"t", numbered_backups},
};

[[noreturn]] void reject_control_word(const char *context, const char *word, bool ambiguous) {
  quote_options word_quoting = {};
  word_quoting.style = locale_quotes;
  error(0, 0, ambiguous ? portkit_("ambiguous argument %s for %s") : portkit_("invalid argument %s for %s"),
        quote_slot(0, word, &word_quoting), quote_slot(1, context, &default_quote_options));
  fputs(portkit_("Valid arguments are:"), stderr);
  const control_word *previous = nullptr;
  for (const control_word &entry : control_words) {
    // A change of type starts a new line, so synonyms share one, as in "none, off".
    if (previous == nullptr || previous->type != entry.type)
      fprintf(stderr, "\n  - %s", entry.word);
    else
      fprintf(stderr, ", %s", entry.word);
    previous = &entry;
  }
  putc('\n', stderr);
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_invocation_name);
  exit(EXIT_FAILURE);
}

}  // namespace

backup_type parse_backup_type(const char *context, const char *word) {
  std::size_t length = strlen(word);
  const control_word *candidate = nullptr;
  bool ambiguous = false;
  for (const control_word &entry : control_words) {
    // An exact word wins at once, even if earlier entries had already made it ambiguous as a
    // prefix.
    if (strcmp(entry.word, word) == 0) return entry.type;
    // "ne" fits only "never" and gives simple backups; "n" also fits "none", which has another
    // type, and is refused. An empty word fits every entry and is ambiguous too.
    if (strncmp(entry.word, word, length) == 0) {
      if (candidate == nullptr)
        candidate = &entry;
      else if (candidate->type != entry.type)
        ambiguous = true;
    }
  }
  if (candidate == nullptr || ambiguous) reject_control_word(context, word, ambiguous);
  return candidate->type;
}

void choose_backup_suffix(const char *suffix) {
  if (suffix == nullptr) suffix = getenv("SIMPLE_BACKUP_SUFFIX");
  // Only the pointer is kept, so the caller's text or the environment entry must stay valid and
  // unchanged.
  simple_backup_suffix =
      suffix != nullptr && *suffix != '\0' && last_component(suffix) == suffix ? suffix : "~";
}
