// Typed queries, tag lists, transactions and the dump format of the running configuration.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "conf_fixture.h"

using conf_test::captured_stderr;
using conf_test::lookup;
using conf_test::report;

namespace {

// Checks typed getters, tag lists, transactions and the dump against a configuration built in
// memory. The library keeps one configuration for the whole process, so the fixture empties it
// around each test. Values go in through load, or through conf_new_transaction, conf_set and
// conf_end, and come back through the getters, lookup or report. Tests of diagnostics raise a log
// facility first and run the call inside captured_stderr.
class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_free_all();
    log_set_mask(log_kind_all_debug, 0);
    log_toggle(SIGUSR2);
  }
  void TearDown() override { conf_free_all(); }
  void load(const char *text) { conf_load_buffer(text, strlen(text), "test.conf"); }
};

// Takes over the list and frees it, so a caller must not touch it afterwards. A null list gives
// the single entry "<absent>", which keeps it apart from an empty list.
std::vector<std::string> items(conf_list *list) {
  std::vector<std::string> result;
  if (list == nullptr) return {"<absent>"};
  size_t counted = 0;
  for (conf_list_node *node = list->first; node != nullptr; node = node->next, ++counted)
    result.emplace_back(node->field);
  // The stored count has to agree with the nodes actually walked.
  EXPECT_EQ(counted, list->count);
  conf_free_list(list);
  return result;
}

TEST_F(Query, NumbersUseLeadingDigitsOrDefault) {
  load("[n]\na = 42\nb = -7x\nc = x\n");
  EXPECT_EQ(conf_get_number("n", "a", 1), 42);
  EXPECT_EQ(conf_get_number("n", "b", 1), -7);
  // A value without leading digits counts as 0, not as the default 1; the default is for a missing
  // tag.
  EXPECT_EQ(conf_get_number("n", "c", 1), 0);
  EXPECT_EQ(conf_get_number("n", "missing", 9), 9);
  EXPECT_STREQ(conf_get_string_or("n", "missing", "dflt"), "dflt");
  EXPECT_STREQ(conf_get_string_or("n", "a", "dflt"), "42");
}

TEST_F(Query, Booleans) {
  // An expected -1 marks a word that is no boolean. The getter then returns the default it was
  // given, so both defaults are tried.
  const std::pair<const char *, int> cases[] = {
      {"1", 1}, {"t", 1},     {"TRUE", 1}, {"y", 1},  {"YES", 1}, {"On", 1},     {"0", 0},
      {"f", 0}, {"false", 0}, {"N", 0},    {"no", 0}, {"OFF", 0}, {"maybe", -1}, {"yess", -1},
  };
  for (const auto &[text, expected] : cases) {
    // Without this, the value of the previous case could answer for one that failed to load.
    conf_free_all();
    std::string file = std::string("[b]\nv = ") + text + "\n";
    load(file.c_str());
    if (expected < 0) {
      EXPECT_TRUE(conf_get_boolean("b", "v", true)) << text;
      EXPECT_FALSE(conf_get_boolean("b", "v", false)) << text;
    } else {
      // The default passed is the opposite of the expected answer, so falling back to it fails:
      // for "YES" the default is false and the result must be true.
      EXPECT_EQ(conf_get_boolean("b", "v", expected == 0), expected == 1) << text;
    }
  }
  EXPECT_TRUE(conf_get_boolean("b", "missing", true));
}

TEST_F(Query, ListSplitsAtCommasAndSkipsEmptyFields) {
  load("[l]\nv = a, b ,, c \nw = \"  x  ,y  \"\n");
  log_set_facility("call", 1);
  std::vector<std::string> got;
  std::string log = captured_stderr([&] { got = items(conf_get_list("l", "v")); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log, ": conf_get_list: empty field, ignoring...\n");
  // Blanks are dropped before a field and before a comma, but the last field keeps its trailing
  // ones. The quotes carry them past the reader, which trims the unquoted value above.
  EXPECT_EQ(items(conf_get_list("l", "w")), (std::vector<std::string>{"x", "y  "}));
  EXPECT_EQ(items(conf_get_list("l", "missing")), (std::vector<std::string>{"<absent>"}));
}

TEST_F(Query, TagsNewestFirstWithOrWithoutSubsection) {
  load("[t]\none = 1\n[t \"s\"]\ntwo = 2\n[T]\nThree = 3\n[other]\nfour = 4\n");
  // A null subsection takes in the tags of [t "s"] as well, and the order is the reverse of
  // loading.
  EXPECT_EQ(items(conf_get_tags("t", nullptr)), (std::vector<std::string>{"Three", "two", "one"}));
  EXPECT_EQ(items(conf_get_tags("T", "S")), (std::vector<std::string>{"two"}));
  // An unknown section gives an empty list, whereas conf_get_list gives null for a missing tag.
  EXPECT_EQ(items(conf_get_tags("empty", nullptr)), (std::vector<std::string>{}));
}

TEST_F(Query, MatchNumSingleAndRange) {
  load("[m]\nfive = 5\nrange = 0,1:10\nbad = abc\n");
  EXPECT_TRUE(conf_match_num("m", "five", 5));
  EXPECT_FALSE(conf_match_num("m", "five", 4));
  for (int x : {1, 5, 10}) EXPECT_TRUE(conf_match_num("m", "range", x)) << x;
  // In "0,1:10" the range after the comma decides, with both ends included, so 0 does not match
  // although it is written there.
  for (int x : {0, 11}) EXPECT_FALSE(conf_match_num("m", "range", x)) << x;
  EXPECT_FALSE(conf_match_num("m", "missing", 0));
  log_set_facility("auth", 1);
  std::string log = captured_stderr([&] { EXPECT_FALSE(conf_match_num("m", "bad", 0)); });
  EXPECT_EQ(log, ": conf_match_num: section m tag bad: invalid number spec abc\n");
  log = captured_stderr([&] { conf_match_num("m", "range", 3); });
  EXPECT_EQ(log, ": conf_match_num: m:range 1<=3<=10?\n");
}

TEST_F(Query, Base64) {
  // The refused rows cover lengths that are no multiple of four, foreign characters, misplaced
  // padding and leftover bits. In "TR==" the R is 17, binary 010001: its upper two bits finish the
  // byte and the lower four must be zero. Q is 16, binary 010000, so "TQ==" passes.
  struct {
    const char *text;
    int valid;
    const char *decoded;
  } const cases[] = {
      {"", 1, ""},         {"TWFu", 1, "Man"}, {"TWE=", 1, "Ma"}, {"TQ==", 1, "M"}, {"TWFuTWE=", 1, "ManMa"},
      {"TWF", 0, ""},      {"TW E", 0, ""},    {"TQ=A", 0, ""},   {"TR==", 0, ""},  {"TWF=", 0, ""},
      {"TQ==TWFu", 0, ""}, {"TW\nF", 0, ""},   {"T@Fu", 0, ""},   {"====", 0, ""},
  };
  for (const auto &c : cases) {
    unsigned char out[16] = {};
    // Starting at 99 shows that decoding empty text really stores a length of 0.
    size_t length = 99;
    ASSERT_EQ(conf_unbase64(out, &length, c.text), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), c.decoded) << c.text;
    }
  }
}

TEST_F(Query, TransactionsChangeNothingUntilCommitted) {
  int first = conf_new_transaction();
  EXPECT_EQ(conf_new_transaction(), first + 1);
  int t = conf_new_transaction();
  int other = conf_new_transaction();
  ASSERT_EQ(conf_set(t, "s", nullptr, "a", "1", 1, 0), 0);
  ASSERT_EQ(conf_set(other, "s", nullptr, "b", "2", 1, 0), 0);
  EXPECT_EQ(lookup("s", nullptr, "a"), "<absent>");
  EXPECT_EQ(conf_end(t, 1), 0);
  EXPECT_EQ(lookup("s", nullptr, "a"), "1");
  // Committing one transaction leaves the requests of the other pending.
  EXPECT_EQ(lookup("s", nullptr, "b"), "<absent>");
  conf_end(other, 0);
  // Ending with 0 threw the requests away, so a later commit under the same number finds nothing
  // to apply.
  conf_end(other, 1);
  EXPECT_EQ(lookup("s", nullptr, "b"), "<absent>");
}

TEST_F(Query, SetWithoutOverrideKeepsExistingValue) {
  int t = conf_new_transaction();
  conf_set(t, "Sec", nullptr, "tag", "old", 1, 0);
  conf_end(t, 1);
  log_set_facility("call", 1);
  t = conf_new_transaction();
  conf_set(t, "sec", nullptr, "TAG", "new", 0, 0);
  // The clash shows up at commit, not at conf_set, so conf_end is the call to capture.
  std::string log = captured_stderr([&] { conf_end(t, 1); });
  EXPECT_EQ(log, ": conf_set: duplicate tag [sec]:TAG, ignoring...\n");
  t = conf_new_transaction();
  // The last argument silences the message about the duplicate; the old value stays either way.
  conf_set(t, "sec", nullptr, "tag", "quiet", 0, 1);
  EXPECT_EQ(captured_stderr([&] { conf_end(t, 1); }), "");
  EXPECT_EQ(lookup("sec", nullptr, "tag"), "old");
  // The first binding keeps its own spelling, "Sec" and "tag", while the message above showed the
  // refused request's.
  EXPECT_EQ(report(), "[Sec]\n tag = old\n");
}

TEST_F(Query, SetWithoutOverrideEntersOverAValueThatResolvesToNothing) {
  unsetenv("KITBOX_TEST_UNSET_VARIABLE");
  load("[sec]\ntag = $KITBOX_TEST_UNSET_VARIABLE\n");
  int t = conf_new_transaction();
  conf_set(t, "sec", nullptr, "tag", "new", 0, 0);
  // The reference resolves to nothing, so the tag counts as absent and even a set without override
  // goes in.
  conf_end(t, 1);
  EXPECT_EQ(lookup("sec", nullptr, "tag"), "new");
}

// The raw value is the file's text: a "$" stays as written, and only the exact subsection (or none)
// is looked at.
TEST_F(Query, RawLookupLeavesDollarValuesAndSubsectionsAsWritten) {
  setenv("KITBOX_TEST_RAW_VARIABLE", "resolved", 1);
  load("[sec]\ntag = $KITBOX_TEST_RAW_VARIABLE\n[sec \"Sub\"]\nother = x\n");
  auto raw = [](const char *subsection, const char *tag) {
    const char *value = conf_lookup_raw("SEC", subsection, tag);
    return std::string(value != nullptr ? value : "<absent>");
  };
  EXPECT_EQ(raw(nullptr, "TAG"), "$KITBOX_TEST_RAW_VARIABLE");
  EXPECT_EQ(lookup("sec", nullptr, "tag"), "resolved");
  EXPECT_EQ(raw("sub", "other"), "x");
  // A null subsection means bindings that have none, unlike conf_get_tags, where it takes in all
  // subsections.
  EXPECT_EQ(raw(nullptr, "other"), "<absent>");
  EXPECT_EQ(raw("sub", "tag"), "<absent>");
  unsetenv("KITBOX_TEST_RAW_VARIABLE");
}

TEST_F(Query, RemoveAndRemoveSection) {
  load("[a]\nx = 1\ny = 2\n[a \"sub\"]\nz = 3\n[b]\nx = 4\n");
  int t = conf_new_transaction();
  // Removals are queued like sets: 0 means accepted, and the dump below is still unchanged.
  EXPECT_EQ(conf_remove(t, "A", "X"), 0);
  EXPECT_EQ(conf_remove_section(t, "b"), 0);
  EXPECT_EQ(report(), "[a]\n x = 1\n y = 2\n\n[a \"sub\"]\n z = 3\n\n[b]\n x = 4\n");
  log_set_facility("auth", 1);
  std::string log = captured_stderr([&] { conf_end(t, 1); });
  EXPECT_EQ(log, ": [A]:X->1 removed\n: [b]:x->4 removed\n");
  EXPECT_EQ(report(), "[a]\n y = 2\n\n[a \"sub\"]\n z = 3\n");
  t = conf_new_transaction();
  conf_remove_section(t, "a");
  conf_end(t, 1);
  // Removing a section takes its subsections along, so z from [a "sub"] is gone too.
  EXPECT_EQ(report(), "");
}

TEST_F(Query, FreeAllDropsBindingsAndPendingRequests) {
  load("[a]\nx = 1\n");
  int t = conf_new_transaction();
  conf_set(t, "a", nullptr, "y", "2", 1, 0);
  conf_free_all();
  // The request went with conf_free_all, so this commit must not bring "y" back.
  conf_end(t, 1);
  EXPECT_EQ(report(), "");
}

TEST_F(Query, ReportSortsBytesAndQuotesBlankEdgedValues) {
  int t = conf_new_transaction();
  conf_set(t, "b", nullptr, "z", " lead", 1, 0);
  conf_set(t, "b", nullptr, "a", "trail\t", 1, 0);
  conf_set(t, "B", nullptr, "m", "upper", 1, 0);
  conf_set(t, "b", "y", "k", "in y", 1, 0);
  conf_set(t, "b", "X", "k", "in X", 1, 0);
  conf_set(t, "a", nullptr, "Tag", "v", 1, 0);
  conf_set(t, "a", nullptr, "tag2", "w", 1, 0);
  conf_end(t, 1);
  // Sorting is by byte, so capitals come first: "B" before "a", "Tag" before "tag2", "X" before
  // "y". A plain section precedes its subsections, and names set by transaction keep their case,
  // so [B] and [b] stay separate headings.
  EXPECT_EQ(report(),
            "[B]\n m = upper\n\n"
            "[a]\n Tag = v\n tag2 = w\n\n"
            "[b]\n a = \"trail\t\"\n z = \" lead\"\n\n"
            "[b \"X\"]\n k = in X\n\n"
            "[b \"y\"]\n k = in y\n");
}

TEST_F(Query, ManyBindingsInOneSectionReplaceAndFindEachOther) {
  std::string text = "[big]\n";
  for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // Every seventh key, 715 of them, is set again with a capital K. These must replace, not add, so
  // the tag count below stays at 5000.
  for (int i = 0; i < 5000; i += 7) text += "K" + std::to_string(i) + " = again\n";
  load(text.c_str());
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(lookup("BIG", nullptr, ("k" + std::to_string(i)).c_str()),
              i % 7 == 0 ? "again" : std::to_string(i));
  EXPECT_EQ(items(conf_get_tags("big", nullptr)).size(), 5000u);
}

}  // namespace
