// The cached [General] queries kept beside the operation table: local realms and strip policy.
// Each case runs in a child because the caches live for the whole process.
#include <cstring>
#include <gtest/gtest.h>
#include <functional>
#include <string>

#include "xlator/conf.h"
#include "xlator/static_trans.h"
#include "testing/process.h"

namespace {

// Checks two cached answers, the list of local realms and the strip policy with its reformat flag,
// against configurations given as text. in_child_with loads the text in a child process and turns
// the check's verdict into the exit status, so a test compares with 0 for success. The load has to
// come before the first query, since a query keeps its answer for later calls.
int in_child_with(const char *text, const std::function<bool()> &check) {
  return kitbox::testing::in_child([&] {
    conf_load_buffer(text, strlen(text), "general.conf");
    return check() ? 0 : 1;
  });
}

// A null list gives an empty string, and the bar goes only between entries, so "A.ORG, b.org" must
// have been split in two to give "A.ORG|b.org".
std::string joined(const conf_list *list) {
  std::string text;
  for (const conf_list_node *node = list != nullptr ? list->first : nullptr; node != nullptr;
       node = node->next)
    text += std::string(text.empty() ? "" : "|") + node->field;
  return text;
}

TEST(General, LocalRealmsFromConfigurationOrDefaultDomain) {
  EXPECT_EQ(in_child_with("[General]\nLocal-Realms = A.ORG, b.org\n",
                          [] {
                            conf_list *realms = static_local_realms();
                            // The same pointer from a second call shows that the list is kept, not
                            // built again.
                            return joined(realms) == "A.ORG|b.org" && static_local_realms() == realms;
                          }),
            0);
  EXPECT_EQ(in_child_with("[General]\n",
                          [] {
                            bool first = joined(static_local_realms()) == "EXAMPLE.ORG";
                            // Freeing drops the kept list, and the next call has to build an equal
                            // one.
                            static_free_local_realms();
                            return first && joined(static_local_realms()) == "EXAMPLE.ORG";
                          }),
            0);
}

TEST(General, StripPolicyAndReformatFlag) {
  struct {
    const char *text;
    int policy;
    int reformat;
  } const cases[] = {
      {"[General]\n", 0, 0},
      {"[General]\nNo-Strip = Both\nReformat-Group = yes\n", 3, 1},
      {"[General]\nNo-Strip = group\nReformat-Group = ON\n", 2, 1},
      {"[General]\nNo-Strip = group\n", 2, 0},
      {"[General]\nNo-Strip = user\nReformat-Group = true\n", 1, 0},
      {"[General]\nNo-Strip = other\n", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(in_child_with(c.text,
                            [&] {
                              // The flag is worked out as part of the policy query, so it reads 0
                              // until static_strip_policy has run. The order of these operands
                              // matters: with "Both" and "yes" they see 0, then 3, 1 and 3 again.
                              bool before = static_reformat_group() == 0;
                              return before && static_strip_policy() == c.policy &&
                                     static_reformat_group() == c.reformat &&
                                     static_strip_policy() == c.policy;
                            }),
              0)
        << c.text;
  }
}

}  // namespace
