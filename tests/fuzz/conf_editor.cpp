// The configuration editor on arbitrary file contents: every line that has nothing to do with the
// edited tag must come out byte for byte and in order; only "Modified" comment lines may vanish
// besides. Lines are the reader's: physical lines end after a line feed (a carriage return inside
// belongs to the line), and a line feed right after a backslash joins the next physical line to
// the same line, so a line mentions the tag when any of its physical lines does. A last line
// without an end may gain one (a line feed, or CRLF in a file whose lines end so).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xlator/conf.h"
#include "conf_quiet.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// "#", optional blanks, "Modified" in any case, optional blanks, ":" -- after leading blanks.
bool is_modified_comment(const std::string &line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i++] != '#') return false;
  while (i < line.size() && blank(line[i])) ++i;
  if (line.size() - i < 8 || strncasecmp(line.c_str() + i, "modified", 8) != 0) return false;
  i += 8;
  while (i < line.size() && blank(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

bool mentions(const std::string &line, const std::string &tag) {
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(line).find(lower(tag)) != std::string::npos;
}

// Ends in a backslash and a line feed: the next physical line belongs to the same line.
bool continues(const std::string &line) { return line.ends_with("\\\n"); }

// Splits the input at NUL bytes: flags, section, subsection, tag, value, then the file text.
struct Edit {
  bool comment_mode, has_value, has_subsection;
  std::string section, subsection, tag, value, text;
};

bool parse(std::string_view input, Edit &edit) {
  std::string *fields[] = {&edit.section, &edit.subsection, &edit.tag, &edit.value};
  if (input.empty()) return false;
  std::uint8_t flags = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  for (std::string *field : fields) {
    std::size_t end = input.find('\0');
    if (end == std::string_view::npos) return false;
    *field = input.substr(0, end);
    input.remove_prefix(end + 1);
  }
  edit.comment_mode = flags & 1;
  edit.has_value = flags & 2;
  edit.has_subsection = flags & 4;
  edit.text = input;
  if (edit.comment_mode) edit.section = "#";
  // The tag must be something a line can mention; an empty one would relate every line.
  return !edit.tag.empty() && edit.tag.find_first_of("\r\n") == std::string::npos && !edit.section.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Edit edit;
  if (!parse(std::string_view(reinterpret_cast<const char *>(data), size), edit)) return 0;
  char *out = nullptr;
  std::size_t out_length = 0;
  int result = conf_edit(edit.text.data(), edit.text.size(), edit.section.c_str(),
                         edit.has_subsection ? edit.subsection.c_str() : nullptr, edit.tag.c_str(),
                         edit.has_value ? edit.value.c_str() : nullptr, &out, &out_length);
  // A refusal (names that would not read back as written) leaves nothing to compare.
  if (result != 0) return 0;
  check(std::strlen(out) == out_length || std::memchr(edit.text.data(), '\0', edit.text.size()));
  std::vector<std::string> produced = split_lines(std::string_view(out, out_length));
  std::free(out);

  std::vector<std::string> lines = split_lines(edit.text);
  // Whether each physical line belongs to a line that is edited or dropped.
  std::vector<bool> may_change(lines.size());
  for (std::size_t first = 0, last; first < lines.size(); first = last + 1) {
    bool mentioned = false;
    std::string joined;  // as the reader sees the line: each backslash and line feed two blanks
    for (last = first;; ++last) {
      mentioned = mentioned || mentions(lines[last], edit.tag);
      joined += lines[last];
      if (last + 1 == lines.size() || !continues(lines[last])) break;
      joined.replace(joined.size() - 2, 2, "  ");
    }
    bool changes = mentioned || is_modified_comment(joined);
    for (std::size_t i = first; i <= last; ++i) may_change[i] = changes;
  }
  std::size_t next = 0;  // in produced
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (may_change[i]) continue;
    const std::string &line = lines[i];
    bool open_end = i + 1 == lines.size() && line.back() != '\n';
    auto ended = [&](const std::string &candidate) {
      return open_end && (candidate == line + "\n" || candidate == line + "\r\n");
    };
    while (next < produced.size() && produced[next] != line && !ended(produced[next])) ++next;
    check(next < produced.size());
    ++next;
  }
  return 0;
}
