// Message catalogue lookup: the utilities' own messages live in the text domain "kitbox",
// those of the support library in "portkit".
#pragma once

#include <libintl.h>

inline constexpr const char *kitbox_text_domain = "kitbox";
inline constexpr const char *portkit_text_domain = "portkit";

// Binds both text domains the first time a message of a program started by start_utility() is
// looked up (see start_up.h); otherwise does nothing. Keeps errno.
void bind_text_domains_before_lookup();

// Utilities' own messages (the default text domain).
inline const char *_(const char *msgid) {
  bind_text_domains_before_lookup();
  return gettext(msgid);
}
// Support library's messages.
inline const char *portkit_(const char *msgid) {
  bind_text_domains_before_lookup();
  return dgettext(portkit_text_domain, msgid);
}
// Marks a text for extraction without translating it here.
#define N_(msgid) msgid
