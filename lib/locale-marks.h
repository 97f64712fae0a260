// The quotation marks of the locale_quotes and locale_c_quotes styles.
#pragma once

#include "quote.h"

// msgid is "`" for the left mark or "'" for the right one; a translation in the "portkit"
// catalogue wins, then typographic marks where the locale can show them, then ASCII fallbacks.
const char *locale_quotation_mark(const char *msgid, quoting_style style);
