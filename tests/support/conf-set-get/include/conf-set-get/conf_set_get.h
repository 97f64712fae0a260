// The property that ties the editor to the reader, on a real file: a set that conf_write accepts
// reads back as the value it set (a line feed in it as the two blanks of a continuation; an empty
// value as none), a comment set adds no binding, a set it refuses leaves the file byte for byte as
// it was, and setting the same again after an accepted set leaves the text as it is. The input
// picks one of a few starting files and carries the names and the value; the fuzz target
// conf-set-get and a fixed-seed test of the suite both run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xlator/conf.h"
#include "conf-set-get/conf_dump.h"

namespace conf_set_get {

using namespace std::string_view_literals;

// Starting files: none; one with continuations, comments, an indented header and a subsection
// after the plain sections; the same with CRLF line ends; one whose continuations hide a header
// and whose open last line ends in a backslash; subsections before plain sections of the same
// names (whose bindings replace theirs); headers left open (a missing ']' shuts a section, a
// missing '"' makes the plain section); NUL bytes, past which the reader sees nothing; and stamps
// before a CRLF text.
inline constexpr std::string_view bases[] = {
    "",
    "# settings\n[General]\nDomain = example.org\n\n[s]\na = one \\\n  two\nt = 1\n# T = old\n\n"
    "  [Static]\nalice = root\n\n[s \"x\"]\nt = 2\n# trailing comment\n",
    "# settings\r\n[General]\r\nDomain = example.org\r\n\r\n[s]\r\na = one \\\n  two\r\nt = 1\r\n# T = "
    "old\r\n\r\n"
    "  [Static]\r\nalice = root\r\n\r\n[s \"x\"]\r\nt = 2\r\n# trailing comment\r\n",
    "[u]\nx = 1 \\\n[s]\nt = 3\nlast = open \\",
    "[s \"x\"]\nt = 1\na = 1\n[S]\nt = 2\n[s \"X\"]\nu = 3\n[s]\n# a = old\n\n[u \"x\"]\nx = 1\n[u]\nx = 2\n",
    "[s \"x]\nt = 1\n[s \"x\"]\nt = 2\n[u\nx = 1\n[s \"x]\na = 3\n",
    "[s]\nu = 1\n[s \"x\"]\nt = 2\0\nt = 3\n[u]\nx = 1\n\0[s]\na = 4\n"sv,
    "# Modified: then\n[s \"x\"]\r\nt = 1\r\n[s]\r\nx = 2\r\n",
};

// Flags byte (bit 0: a subsection is given, bits 1-3: the starting file), then section,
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
  c.base = bases[(flags >> 1) & 7];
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

inline void load(std::string_view text, const std::string &file_name) {
  conf_free_all();
  conf_load_buffer(text.data(), text.size(), file_name.c_str());
}

// The editor ends an open last line before it writes after it, which brings that line to the
// reader's notice; the bindings a comment must leave alone are those of the text so ended.
inline std::string ended(std::string_view text) {
  std::string result(text);
  auto open = [&] { return !result.empty() && (result.back() != '\n' || result.ends_with("\\\n")); };
  while (open()) result += '\n';
  return result;
}

inline bool put(const std::string &path, std::string_view text) {
  std::FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}

inline std::string get(const std::string &path) {
  std::string text;
  if (std::FILE *in = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

// Empty when the property holds, else what went wrong; the file is "set-get.conf" in directory.
// accepted (when given) tells whether the editor took the first set.
inline std::string check(std::string_view input, const std::string &directory, bool *accepted = nullptr) {
  set_case c;
  if (accepted != nullptr) *accepted = false;
  if (!decode(input, c)) return "";
  const std::string path = directory + "/set-get.conf";
  const char *subsection = c.has_subsection ? c.subsection.c_str() : nullptr;
  bool comment_mode = c.section == "#";
  auto edit = [&] {
    return conf_write(path.c_str(), c.section.c_str(), subsection, c.tag.c_str(), c.value.c_str());
  };
  if (!put(path, c.base)) return "cannot write " + path;
  if (edit() != 0) {
    std::string left = get(path);
    return left == c.base ? "" : "a refused set changed the file into:\n" + left;
  }
  if (accepted != nullptr) *accepted = true;
  std::string first = get(path);
  load(ended(c.base), path);
  std::string before = conf_dump();
  load(first, path);
  if (comment_mode) {
    if (conf_dump() != before) return "the comment changed the bindings:\n" + first;
  } else {
    std::string expected;
    for (char ch : c.value) expected += ch == '\n' ? std::string("  ") : std::string(1, ch);
    const char *found = conf_lookup_raw(c.section.c_str(), subsection, c.tag.c_str());
    std::string got = found != nullptr ? found : "<absent>";
    if (got != (expected.empty() ? "<absent>" : expected))
      return "read back as \"" + got + "\" from:\n" + first;
  }
  conf_free_all();
  if (edit() != 0) return "the same set again was refused on:\n" + first;
  std::string second = get(path);
  // In comment mode an empty tag adds a free comment line each time, by design.
  if (second != first && !(comment_mode && c.tag.empty()))
    return "the same set again changed\n" + first + "into\n" + second;
  return "";
}

}  // namespace conf_set_get
