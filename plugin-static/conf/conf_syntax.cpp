// The line syntax shared by the reader and the editor.
#include "conf_syntax.h"

#include <cctype>
#include <cstring>

namespace {

const char *find(const char *start, const char *end, char c) {
  // The search is bounded by length, so a NUL byte inside the range does not stop it and end
  // itself is not read.
  return static_cast<const char *>(memchr(start, c, static_cast<size_t>(end - start)));
}

}  // namespace

// isspace is undefined for negative values other than EOF, which a byte above 0x7f becomes where
// char is signed, hence the cast.
bool conf_is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char *conf_trim_blanks(const char *start, const char *end) {
  while (end > start && conf_is_blank(end[-1])) --end;
  return end;
}

conf_header conf_scan_header(const char *line, const char *end) {
  conf_header header{conf_header_status::no_bracket, nullptr, nullptr, nullptr, nullptr};
  const char *name = line + 1;
  while (name < end && conf_is_blank(*name)) ++name;
  // The first ']' closes the header even between double quotes: [a "b]c"] is cut after b, finds no
  // second quote and gives no_quote.
  const char *close = find(name, end, ']');
  if (close == nullptr) return header;
  close = conf_trim_blanks(name, close);
  header.section = name;
  const char *quote = find(name, close, '"');
  if (quote == nullptr) {
    header.section_end = close;
    header.status = conf_header_status::ok;
    return header;
  }
  header.section_end = conf_trim_blanks(name, quote);
  const char *sub_end = find(quote + 1, close, '"');
  if (sub_end == nullptr) {
    header.status = conf_header_status::no_quote;
    return header;
  }
  header.subsection = quote + 1;
  header.subsection_end = sub_end;
  header.status = conf_header_status::ok;
  return header;
}

const char *conf_scan_tag(const char *line, const char *end) {
  const char *equals = find(line, end, '=');
  // For "=x" this returns line itself, an empty tag, which is distinct from null.
  return equals != nullptr ? conf_trim_blanks(line, equals) : nullptr;
}
