// Reading an ELF file's dynamic linking through readelf's wide output.
#include "testing/elf.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/process.h"

namespace kitbox::testing::elf {
namespace {

// A readelf that fails is reported with EXPECT, which does not stop the caller: it goes on with
// whatever lines were printed.
std::vector<std::string> readelf_lines(const std::string &option, const std::string &file) {
  const run_result result = run_program({READELF_PATH, "-W", option, file});
  EXPECT_EQ(result.status, 0) << "readelf " << option << ' ' << file << ": " << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text between the first `open` after `key` and the next `close`, or "" without `key`.
std::string field_after(const std::string &line, const std::string &key, char open = ' ', char close = ' ') {
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  // Columns are padded with a varying number of spaces, so the value starts at the first character
  // that is not one.
  auto begin = line.find_first_not_of(' ', at + key.size());
  if (begin == std::string::npos) return {};
  // With '[' and ']' the line "Library soname: [liba.so.1]" gives "liba.so.1"; with the default
  // spaces "Flags: BASE  Index: 1" gives "BASE" for the key "Flags:".
  if (open != ' ' && line[begin] == open) ++begin;
  const auto end = line.find(close, begin);
  // A value that ends the line has no closing character after it and is taken to the end.
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Picks the lines by their tag and takes the bracketed text after the key, keeping the order in
// which readelf prints them.
std::vector<std::string> dynamic_entries(const std::string &file, const std::string &tag,
                                         const std::string &key) {
  std::vector<std::string> values;
  for (const auto &line : readelf_lines("--dynamic", file))
    if (line.find(tag) != std::string::npos) values.push_back(field_after(line, key, '[', ']'));
  return values;
}

}  // namespace

std::vector<std::string> needed_libraries(const std::string &file) {
  return dynamic_entries(file, "(NEEDED)", "Shared library:");
}

std::vector<std::string> sonames(const std::string &file) {
  return dynamic_entries(file, "(SONAME)", "Library soname:");
}

// GoogleTest prints values through this operator when a comparison fails.
std::ostream &operator<<(std::ostream &out, const dynamic_symbol &s) {
  return out << s.name << " size " << s.size << ' ' << s.type << ' ' << s.bind << ' ' << s.visibility
             << " in " << s.section;
}

std::vector<dynamic_symbol> dynamic_symbols(const std::string &file) {
  std::vector<dynamic_symbol> symbols;
  for (const auto &line : readelf_lines("--dyn-syms", file)) {
    std::istringstream row(line);
    std::string number, value;
    dynamic_symbol s;
    // Titles and blank lines have too few words to fill these columns and drop out here.
    if (!(row >> number >> value >> s.size >> s.type >> s.bind >> s.visibility >> s.section)) continue;
    // The first column must be digits and a final colon: in "12:" the first non-digit is at 2, the
    // last position, while in the heading "Num:" it is at 0. The null entry passes that check but
    // has no name to read, so it is dropped by the last condition.
    if (number.size() < 2 || number.back() != ':' ||
        number.find_first_not_of("0123456789") != number.size() - 1 || !(row >> s.name))
      continue;
    symbols.push_back(s);
  }
  return symbols;
}

std::vector<std::string> defined_symbol_names(const std::string &file) {
  std::vector<std::string> names;
  // Cutting at the first '@' turns both "f@V1" and "f@@V1" into "f"; a name without a version has
  // no '@' and stays whole.
  for (const auto &s : dynamic_symbols(file))
    if (s.section != "UND") names.push_back(s.name.substr(0, s.name.find('@')));
  return names;
}

std::ostream &operator<<(std::ostream &out, const version_definition &d) {
  return out << d.name << " flags " << d.flags << " index " << d.index << " count " << d.count;
}

std::vector<version_definition> version_definitions(const std::string &file) {
  std::vector<version_definition> definitions;
  // Only the first line of a definition carries both words; the lines naming its parents have
  // neither and are passed over.
  for (const auto &line : readelf_lines("--version-info", file))
    if (line.find("Rev:") != std::string::npos && line.find("Index:") != std::string::npos)
      definitions.push_back({field_after(line, "Flags:"), field_after(line, "Index:"),
                             field_after(line, "Cnt:"), field_after(line, "Name:")});
  return definitions;
}

std::vector<std::string> version_needs(const std::string &file) {
  std::vector<std::string> needs;
  std::string from;
  // The output is grouped: a line with "File:" names a library and the lines after it name the
  // versions wanted from it. The library is therefore remembered across lines, and names seen
  // before the first such line are ignored.
  for (const auto &line : readelf_lines("--version-info", file)) {
    if (line.find("File:") != std::string::npos && line.find("Cnt:") != std::string::npos)
      from = field_after(line, "File:");
    else if (!from.empty() && line.find("Name:") != std::string::npos &&
             line.find("Version:") != std::string::npos)
      needs.push_back(from + ": " + field_after(line, "Name:"));
  }
  return needs;
}

}  // namespace kitbox::testing::elf
