// The set-then-get property of the editor and the reader over random names and values from a
// fixed seed; the fuzz target conf-set-get runs the same property on fuzzed inputs.
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>

#include "../fuzz/conf_set_get.h"
#include "log.h"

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
    c.section = chance(0.1) ? "#" : text(6);
    c.has_subsection = chance(0.4);
    c.subsection = text(5);
    c.tag = text(6);
    c.value = text(10);
    return conf_set_get::encode(c, static_cast<unsigned>(pick(std::size(conf_set_get::bases))));
  }

 private:
  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  std::mt19937 random_;
};

TEST(conf_set_get, a_set_reads_back_and_repeats_as_no_change) {
  log_to_stderr(0);
  log_to_syslog(0);
  generator random(14);
  int failures = 0;
  for (int i = 0; i < 20000 && failures < 5; ++i) {
    std::string input = random.input();
    std::string problem = conf_set_get::check(input);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "case " << i << " " << ::testing::PrintToString(input) << ": " << problem;
    }
  }
  conf_free_all();
  log_to_stderr(1);
}

}  // namespace
