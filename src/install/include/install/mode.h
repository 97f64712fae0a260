// Modes in the chmod syntax (octal, or symbolic clauses such as u=rwx,go=rX),
// compiled once and applied to a starting mode as if the file-creation mask were 0.
#pragma once

#include <sys/types.h>

enum class mode_change_kind : char {
  end_of_list,
  ordinary,        // value as compiled
  execute_if_any,  // X: execute bits only for directories or when one is already set
  copy_class,      // u, g or o: the bits that class already has
};

struct mode_change {
  mode_change_kind kind;
  char op;          // '=', '+' or '-'
  mode_t affected;  // bits of the selected classes; 0 when the clause names no class
  mode_t value;
  mode_t mentioned;  // bits the mode text names explicitly
};

// The list ends with an end_of_list entry; release it with free(). Null when text is invalid.
mode_change *compile_mode(const char *text);

// Applies changes to initial_mode. For a directory, set-user-ID and set-group-ID bits that the
// mode text does not name stay as they were. *mentioned (when given) receives the bits the
// changes determine.
mode_t adjust_mode(mode_t initial_mode, bool is_directory, const mode_change *changes, mode_t *mentioned);
