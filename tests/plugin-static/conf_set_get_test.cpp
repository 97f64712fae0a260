// The set-then-get property of the editor and the reader over random names and values from a
// fixed seed; the fuzz target conf-set-get runs the same property on fuzzed inputs.
#include <gtest/gtest.h>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>

#include "conf-set-get/conf_set_get.h"
#include "xlator/log.h"
#include "testing/temp_dir.h"

namespace {

// Names and values drawn from the characters that mean something to the file format, with a
// pool of ordinary names that also occur in the starting files.
class generator {
 public:
  explicit generator(unsigned seed) : random_(seed) {}

  std::string text(std::size_t max_length) {
    static constexpr std::string_view pool[] = {"s",       "S",      "t",       "T",      "a",
                                                "x",       "X",      "General", "static", "alice",
                                                "include", "Domain", "u",       "last",   "#"};
    if (chance(0.4)) return std::string(pool[pick(std::size(pool))]);
    static constexpr std::string_view special = "ab S[]\"'#;=\\\n\r\t$:.- ";
    std::string made;
    for (std::size_t length = pick(max_length + 1); made.size() < length;)
      made += chance(0.5) ? special[pick(special.size())] : static_cast<char>('a' + pick(26));
    return made;
  }

  std::string input() {
    conf_set_get::set_case c;
    // Often the very names of the starting files, so that sets meet the bindings already there.
    c.section = chance(0.1) ? "#" : chance(0.3) ? one_of({"s", "S", "u"}) : text(6);
    c.has_subsection = chance(0.4);
    c.subsection = chance(0.3) ? one_of({"x", "X"}) : text(5);
    c.tag = chance(0.3) ? one_of({"t", "T", "a", "x", "u"}) : text(6);
    c.value = text(10);
    return conf_set_get::encode(c, static_cast<unsigned>(pick(std::size(conf_set_get::bases))));
  }

 private:
  std::string one_of(std::initializer_list<const char *> names) { return names.begin()[pick(names.size())]; }
  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  std::mt19937 random_;
};

// Whether the editor's text transformation takes the set, so that a refusal came from reading the
// result back.
bool refused_by_reading_back(const std::string &input) {
  conf_set_get::set_case c;
  if (!conf_set_get::decode(input, c) || c.section == "#") return false;
  char *out = nullptr;
  std::size_t length = 0;
  int result = conf_edit(c.base.data(), c.base.size(), c.section.c_str(),
                         c.has_subsection ? c.subsection.c_str() : nullptr, c.tag.c_str(), c.value.c_str(),
                         &out, &length);
  std::free(out);
  return result == 0;
}

// Every accepted set reads back and every refused one leaves the file as it was; both happen often
// enough that neither half of the property goes untried.
TEST(ConfSetGet, ASetReadsBackOrLeavesTheFileAndRepeatsAsNoChange) {
  log_to_stderr(0);
  log_to_syslog(0);
  kitbox::testing::temp_dir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  generator random(14);
  int failures = 0, accepted = 0, refused_per_base[std::size(conf_set_get::bases)] = {};
  constexpr int cases = 20000;
  for (int i = 0; i < cases && failures < 5; ++i) {
    std::string input = random.input();
    bool took = false;
    std::string problem = conf_set_get::check(input, dir.path(), &took);
    accepted += took;
    if (!took && refused_by_reading_back(input))
      ++refused_per_base[static_cast<unsigned char>(input[0]) >> 1 & 7];
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "case " << i << " " << ::testing::PrintToString(input) << ": " << problem;
    }
  }
  EXPECT_GT(accepted, cases / 4);
  // The starting files with subsections before plain sections, open headers and NUL bytes each
  // give sets that the editor would make and the reader would not see.
  for (unsigned base : {4u, 5u, 6u}) EXPECT_GT(refused_per_base[base], 0) << "starting file " << base;
  conf_free_all();
  log_to_stderr(1);
}

}  // namespace
