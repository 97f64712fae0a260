// The quotation marks of the locale_quotes and locale_c_quotes styles.
#pragma once

#include "kitbox/quote.h"

struct quotation_marks {
  const char *left;
  const char *right;
};

// For each mark: its translation in the "portkit" catalogue, else typographic marks where the
// locale can show them, else ASCII (a double quote for locale_c_quotes, an apostrophe otherwise).
quotation_marks locale_quotation_marks(quoting_style style);
