// The property that ties the editor to the reader: a set that the editor accepts reads back as the
// value it set (a line feed in it as the two blanks of a continuation; an empty value as none),
// a comment set adds no binding, and setting the same again leaves the text byte for byte as it
// was. The input picks one of a few starting files and carries the names and the value; the fuzz
// target conf-set-get and a fixed-seed test of the suite both run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conf.h"
#include "conf_dump.h"
#include "conf_internal.h"

namespace conf_set_get {

// Starting files: none, one with continuations, comments, an indented header and a subsection
// (always after the plain sections, whose bindings would otherwise replace its own), the same with
// CRLF line ends, and one whose continuations hide a header and whose open last line ends in a
// backslash.
inline constexpr std::string_view bases[] = {
    "",
    "# settings\n[General]\nDomain = example.org\n\n[s]\na = one \\\n  two\nt = 1\n# T = old\n\n"
    "  [Static]\nalice = root\n\n[s \"x\"]\nt = 2\n# trailing comment\n",
    "# settings\r\n[General]\r\nDomain = example.org\r\n\r\n[s]\r\na = one \\\n  two\r\nt = 1\r\n# T = "
    "old\r\n\r\n"
    "  [Static]\r\nalice = root\r\n\r\n[s \"x\"]\r\nt = 2\r\n# trailing comment\r\n",
    "[u]\nx = 1 \\\n[s]\nt = 3\nlast = open \\",
};

// Flags byte (bit 0: a subsection is given, bits 1-2: the starting file), then section,
// subsection, tag and value, each ended by a NUL byte or the end of the input.
struct set_case {
  std::string_view base;
  std::string section, subsection, tag, value;
  bool has_subsection;
};

inline bool decode(std::string_view input, set_case &c) {
  if (input.empty()) return false;
  auto flags = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  c.has_subsection = flags & 1;
  c.base = bases[(flags >> 1) & 3];
  for (std::string *field : {&c.section, &c.subsection, &c.tag, &c.value}) {
    std::size_t end = input.find('\0');
    *field = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return true;
}

inline std::string encode(const set_case &c, unsigned base_index) {
  std::string input(1, static_cast<char>((c.has_subsection ? 1 : 0) | base_index << 1));
  for (const std::string *field : {&c.section, &c.subsection, &c.tag, &c.value}) input += *field + '\0';
  return input;
}

inline void load(std::string_view text) {
  conf_free_all();
  conf_load_buffer(text.data(), text.size(), "set-get.conf");
}

// The editor ends an open last line before it writes after it, which brings that line to the
// reader's notice; the bindings a comment must leave alone are those of the text so ended.
inline std::string ended(std::string_view text) {
  std::string result(text);
  auto open = [&] { return !result.empty() && (result.back() != '\n' || result.ends_with("\\\n")); };
  while (open()) result += '\n';
  return result;
}

// Empty when the property holds, else what went wrong.
inline std::string check(std::string_view input) {
  set_case c;
  if (!decode(input, c)) return "";
  const char *subsection = c.has_subsection ? c.subsection.c_str() : nullptr;
  bool comment_mode = c.section == "#";
  auto edit = [&](std::string_view text, std::string *out) {
    char *edited = nullptr;
    std::size_t length = 0;
    int result = conf_edit(text.data(), text.size(), c.section.c_str(), subsection, c.tag.c_str(),
                           c.value.c_str(), &edited, &length);
    if (result == 0) out->assign(edited, length);
    std::free(edited);
    return result == 0;
  };
  std::string first, second;
  if (!edit(c.base, &first)) return "";  // refused: nothing written
  load(ended(c.base));
  std::string before = conf_dump();
  load(first);
  if (comment_mode) {
    if (conf_dump() != before) return "the comment changed the bindings:\n" + first;
  } else {
    std::string expected;
    for (char ch : c.value) expected += ch == '\n' ? std::string("  ") : std::string(1, ch);
    conf_binding *found = conf_find_exact(c.section.c_str(), subsection, c.tag.c_str());
    std::string got = found != nullptr ? found->value : "<absent>";
    if (got != (expected.empty() ? "<absent>" : expected))
      return "read back as \"" + got + "\" from:\n" + first;
  }
  conf_free_all();
  if (!edit(first, &second)) return "the same set again was refused on:\n" + first;
  // In comment mode an empty tag adds a free comment line each time, by design.
  if (second != first && !(comment_mode && c.tag.empty()))
    return "the same set again changed\n" + first + "into\n" + second;
  return "";
}

}  // namespace conf_set_get
