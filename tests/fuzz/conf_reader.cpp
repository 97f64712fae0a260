// The configuration reader on arbitrary text: parsing, committing over an earlier load and freeing
// must stay within bounds and leak nothing, and every binding the canonical dump shows must be
// found again by the lookups (its tag among the section's tags, its value by section and tag).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include "xlator/conf.h"
#include "conf-set-get/conf_dump.h"
#include "conf_quiet.h"
#include "fuzz_check.h"

namespace {

bool tags_contain(const char *section, const char *subsection, const std::string &tag) {
  conf_list *tags = conf_get_tags(section, subsection);
  check(tags != nullptr);
  bool found = false;
  std::size_t count = 0;
  for (conf_list_node *node = tags->first; node; node = node->next, ++count)
    found = found || tag == node->field;
  check(count == tags->count);
  conf_free_list(tags);
  return found;
}

std::string folded(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Dumped {
  std::string section, subsection, tag, value;
  bool has_subsection;
};

// Reads the dump back: "[section]" or "[section \"subsection\"]" headers, then " tag = value" lines.
std::vector<Dumped> read_dump(const std::string &text) {
  std::vector<Dumped> bindings;
  Dumped current{};
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      std::size_t quote = line.find('"');
      current.has_subsection = line.ends_with("\"]") && quote != std::string::npos && quote + 2 < line.size();
      if (current.has_subsection) {
        current.section = line.substr(1, quote - 2);
        current.subsection = line.substr(quote + 1, line.size() - quote - 3);
      } else {
        current.section = line.substr(1, line.size() - 2);
      }
      continue;
    }
    std::size_t equals = line.find(" = ");
    current.tag = line.substr(1, equals == std::string::npos ? std::string::npos : equals - 1);
    current.value = equals == std::string::npos ? "" : line.substr(equals + 3);
    bindings.push_back(current);
  }
  return bindings;
}

// Every dumped binding is among its section's tags and found by lookup -- unless a binding of the
// same names refers to the environment ("$NAME"), which may resolve to nothing and hide the rest.
void check_dumped_bindings(const std::string &text) {
  std::vector<Dumped> bindings = read_dump(text);
  std::set<std::string> indirect;
  auto key = [](const Dumped &b) {
    return folded(b.section) + '\0' + (b.has_subsection ? "+" + folded(b.subsection) : "-") + '\0' +
           folded(b.tag);
  };
  for (const Dumped &b : bindings)
    if (b.value.starts_with("$") || b.value.starts_with("\"$")) indirect.insert(key(b));
  for (const Dumped &b : bindings) {
    const char *sub = b.has_subsection ? b.subsection.c_str() : nullptr;
    check(tags_contain(b.section.c_str(), sub, b.tag));
    if (!indirect.count(key(b))) check(conf_lookup(b.section.c_str(), sub, b.tag.c_str()) != nullptr);
  }
}

}  // namespace

// The input is loaded twice: the second load commits over the bindings of the first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  conf_load_buffer(text, size, "fuzz.conf");
  check_dumped_bindings(conf_dump());
  conf_load_buffer(text, size, "fuzz.conf");
  check_dumped_bindings(conf_dump());

  std::string head(text, std::min<std::size_t>(size, 64));
  head = head.substr(0, head.find_first_of(std::string_view("\0\n", 2)));
  conf_get_number("general", head.c_str(), 0);
  conf_get_boolean("general", head.c_str(), false);
  conf_match_num("general", head.c_str(), 5);
  if (conf_list *list = conf_get_list("general", head.c_str())) conf_free_list(list);
  unsigned char decoded[3 * (64 / 4) + 3];
  std::size_t decoded_length = 0;
  if (conf_unbase64(decoded, &decoded_length, head.c_str())) check(decoded_length <= head.size() / 4 * 3);
  conf_free_all();
  check(conf_dump().empty());
  return 0;
}
