// Message catalogue lookup: the utilities' own messages live in the text domain "kitbox",
// those of the support library in "portkit".
#pragma once

#include <libintl.h>

inline constexpr const char *kitbox_text_domain = "kitbox";
inline constexpr const char *portkit_text_domain = "portkit";

// Utilities' own messages (the default text domain, set at start-up).
inline const char *_(const char *msgid) { return gettext(msgid); }
// Support library's messages.
inline const char *portkit_(const char *msgid) { return dgettext(portkit_text_domain, msgid); }
// Marks a text for extraction without translating it here.
#define N_(msgid) msgid
