// How one line of a configuration file reads: where its section header names lie and where the
// tag of an assignment ends. The reader and the editor both go through here, so that they never
// disagree about what a line is.
#pragma once

#include <cstddef>

enum class conf_header_status { ok, no_bracket, no_quote };

struct conf_header {
  conf_header_status status;
  const char *section;  // [section, section_end): before any double quote, trailing blanks removed
  const char *section_end;
  const char *subsection;  // between the double quotes, untrimmed; null when there is none
  const char *subsection_end;
};

// line points at the '[' that opens the header (leading white space already skipped), end at the
// end of the line's text. With no_bracket nothing else is set; with no_quote the section is.
conf_header conf_scan_header(const char *line, const char *end);

// The end of the tag of an assignment line whose leading white space is already skipped: the
// text before the first '=' without trailing blanks. Null when the line holds no '='.
const char *conf_scan_tag(const char *line, const char *end);

// White space (of the process locale) and blanks, as the reader sees them.
bool conf_is_white(char c);
inline bool conf_is_blank(char c) { return c == ' ' || c == '\t'; }
// The end of [start, end) with its trailing blanks removed.
const char *conf_trim_blanks(const char *start, const char *end);
