// What an ELF file's dynamic linking looks like, read with readelf: the libraries it needs, its
// soname, its dynamic symbols and its symbol versions. A readelf that fails fails the test.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kitbox::testing::elf {

// The DT_NEEDED entries, in the file's order.
std::vector<std::string> needed_libraries(const std::string &file);

// The DT_SONAME entries (none or one).
std::vector<std::string> sonames(const std::string &file);

struct dynamic_symbol {
  std::string size, type, bind, visibility, section, name;  // section "UND": undefined
  bool operator==(const dynamic_symbol &) const = default;
};
std::ostream &operator<<(std::ostream &out, const dynamic_symbol &s);

// The rows of .dynsym after the null entry, with the version as readelf appends it to the name
// ("name@VERSION", or "@@" for the default version).
std::vector<dynamic_symbol> dynamic_symbols(const std::string &file);

// The names of the symbols defined (not undefined) in .dynsym, without their version.
std::vector<std::string> defined_symbol_names(const std::string &file);

struct version_definition {
  std::string flags, index, count, name;
  bool operator==(const version_definition &) const = default;
};
std::ostream &operator<<(std::ostream &out, const version_definition &d);

std::vector<version_definition> version_definitions(const std::string &file);

// "file: version" for each version the file needs, in readelf's order.
std::vector<std::string> version_needs(const std::string &file);

}  // namespace kitbox::testing::elf
