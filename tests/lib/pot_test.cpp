// `make pot`: every marked message lands in the template of its text domain, the committed
// templates are current, and the German catalogue translates all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using kitbox::testing::read_file;
using kitbox::testing::run_program;

// Compares sets of message ids from four places: the sources, templates freshly made by pot.sh,
// the committed templates and the German catalogue. parse_po and msgids reduce a PO text to the
// ids of one domain, and marked_messages finds the marked literals with a regular expression. Ids
// stay escaped as written everywhere, so they compare as plain strings. The fixture must run the
// script before its tests read the fresh templates; the German test reads committed files only and
// does not need xgettext.
struct po_entry {
  std::string msgstr;  // as written in the file: C escapes kept, continuation lines joined
  bool fuzzy = false;
};
// Entries of a catalogue or template by domain ("" before any domain directive), then by msgid,
// escaped as in the file; the header entry is left out.
using po_catalogue = std::map<std::string, std::map<std::string, po_entry>>;

// Reads line by line, collecting one entry at a time until finish files it. Continuation lines are
// appended through current, so an empty msgid followed by a quoted line becomes that line's text.
// Obsolete entries, which start with "#~", match no branch and are ignored.
po_catalogue parse_po(const std::string &text) {
  po_catalogue catalogue;
  std::string domain, msgid, msgstr, *current = nullptr;
  bool fuzzy = false, in_entry = false;
  auto finish = [&] {
    // An id still empty here belongs to the header. A repeated id within a domain replaces the
    // earlier entry.
    if (in_entry && !msgid.empty()) catalogue[domain][msgid] = {msgstr, fuzzy};
    msgid.clear();
    msgstr.clear();
    current = nullptr;
    fuzzy = in_entry = false;
  };
  auto quoted = [](const std::string &line, std::size_t from) {
    // Searching for the closing quote from the end keeps escaped quotes inside the text. With
    // fewer than two quotes open is not below close, and the result is empty.
    const std::size_t open = line.find('"', from), close = line.rfind('"');
    return open < close ? line.substr(open + 1, close - open - 1) : std::string();
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("domain ", 0) == 0) {
      // The pending entry has to be filed before domain changes, or it would land under the new
      // one.
      finish();
      domain = quoted(line, 0);
    } else if (line.rfind("#,", 0) == 0) {
      // finish clears fuzzy, so it must run before the flag of the next entry is read.
      if (in_entry) finish();
      fuzzy = line.find("fuzzy") != std::string::npos;
    } else if (line.rfind("msgid ", 0) == 0) {
      // Guarded by in_entry because an unconditional finish would wipe the fuzzy flag that a
      // preceding "#," line has just set.
      if (in_entry) finish();
      in_entry = true;
      msgid = quoted(line, 5);
      current = &msgid;
    } else if (line.rfind("msgstr ", 0) == 0) {
      msgstr = quoted(line, 6);
      current = &msgstr;
    } else if (line.rfind("\"", 0) == 0 && current != nullptr) {
      *current += quoted(line, 0);
    } else if (line.empty()) {
      finish();
    }
  }
  // The last entry may end at the end of the text without a blank line.
  finish();
  return catalogue;
}

std::set<std::string> msgids(const po_catalogue &catalogue, const std::string &domain = "") {
  std::set<std::string> ids;
  if (auto found = catalogue.find(domain); found != catalogue.end())
    for (const auto &[id, entry] : found->second) ids.insert(id);
  return ids;
}

// Messages marked in the sources with a single string literal, by domain, escaped as written.
std::map<std::string, std::set<std::string>> marked_messages() {
  // Group 1 keeps longer names that merely end in an underscore from matching, group 2 is the
  // marker and group 3 the literal. The escape alternative stops \" from ending the literal. The
  // closing parenthesis must follow the quote at once, so adjacent literals joined by the compiler
  // are not found.
  static const std::regex call(R"re((^|[^A-Za-z0-9_])(_|portkit_)\("((\\.|[^"\\])*)"\))re");
  std::map<std::string, std::set<std::string>> marked;
  for (const char *dir : {"src", "lib"})
    for (const auto &file :
         std::filesystem::recursive_directory_iterator(std::string(SOURCE_DIR) + "/" + dir)) {
      const std::string name = file.path().string();
      if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
      const std::string text = read_file(name);
      for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m)
        marked[(*m)[2] == "_" ? "kitbox" : "portkit"].insert((*m)[3]);
    }
  return marked;
}

class MessageTemplates : public testing::Test {
 protected:
  void SetUp() override {
    if (run_program({"xgettext", "--version"}).status != 0)
      GTEST_SKIP() << "xgettext (package gettext) is not installed";
    const auto result = run_program({SOURCE_DIR "/scripts/pot.sh", out.path()});
    ASSERT_EQ(result.status, 0) << result.err;
    portkit = read_file(out / "portkit.pot");
    kitbox = read_file(out / "kitbox.pot");
  }
  // The newlines on both sides demand a whole line, so "write error" is not found inside a longer
  // message. An id that is split over several lines is not found either.
  static bool has_msgid(const std::string &pot, const std::string &msgid) {
    return pot.find("\nmsgid \"" + msgid + "\"\n") != std::string::npos;
  }
  kitbox::testing::temp_dir out;
  std::string portkit, kitbox;
};

TEST_F(MessageTemplates, SplitTheLibraryFromTheUtilities) {
  for (const char *msgid :
       {"Unknown system error", "memory exhausted", "write error", "error closing file", "`", "'"}) {
    EXPECT_TRUE(has_msgid(portkit, msgid)) << msgid;
    EXPECT_FALSE(has_msgid(kitbox, msgid)) << msgid;
  }
  // Catalogues translate the trailer's documentation lines by these exact message texts.
  for (const char *msgid :
       {"Full documentation <%s%s>\\n", "or available locally via: info '(kitbox) %s%s'\\n"}) {
    EXPECT_TRUE(has_msgid(kitbox, msgid)) << msgid;
    EXPECT_FALSE(has_msgid(portkit, msgid)) << msgid;
  }
  EXPECT_NE(kitbox.find("Project-Id-Version: kitbox "), std::string::npos);
}

// A message is extracted by how it is marked, wherever its source file is.
TEST_F(MessageTemplates, HoldEveryMarkedMessage) {
  const std::map<std::string, std::set<std::string>> extracted = {{"kitbox", msgids(parse_po(kitbox))},
                                                                  {"portkit", msgids(parse_po(portkit))}};
  const auto marked = marked_messages();
  // Lower bounds keep the loop below from passing on almost nothing if the scan stops finding
  // messages.
  ASSERT_GT(marked.at("kitbox").size(), 50u);
  ASSERT_GT(marked.at("portkit").size(), 10u);
  for (const auto &[domain, messages] : marked)
    for (const std::string &msgid : messages)
      EXPECT_EQ(extracted.at(domain).count(msgid), 1u) << domain << ": " << msgid;
}

// `make pot` has been run since the messages last changed.
TEST_F(MessageTemplates, CommittedTemplatesAreCurrent) {
  for (const auto &[domain, fresh] : {std::pair{"kitbox", &kitbox}, {"portkit", &portkit}}) {
    const auto committed = msgids(parse_po(read_file(SOURCE_DIR "/po/" + std::string(domain) + ".pot")));
    // Only ids are compared, in both directions, so changed source references or header fields do
    // not count as out of date.
    const auto current = msgids(parse_po(*fresh));
    for (const std::string &msgid : current)
      EXPECT_EQ(committed.count(msgid), 1u) << "po/" << domain << ".pot lacks " << msgid;
    for (const std::string &msgid : committed)
      EXPECT_EQ(current.count(msgid), 1u) << "po/" << domain << ".pot still holds " << msgid;
  }
}

TEST(GermanCatalogue, TranslatesEveryMessageOfTheTemplates) {
  const po_catalogue german = parse_po(read_file(SOURCE_DIR "/po/de.po"));
  for (const char *domain : {"kitbox", "portkit"}) {
    const auto templates = msgids(parse_po(read_file(SOURCE_DIR "/po/" + std::string(domain) + ".pot")));
    ASSERT_FALSE(templates.empty()) << domain;
    // Stops here because at() would throw for a missing domain.
    ASSERT_EQ(german.count(domain), 1u) << "po/de.po has no domain " << domain;
    const auto &translations = german.at(domain);
    for (const std::string &msgid : templates) {
      const auto found = translations.find(msgid);
      ASSERT_NE(found, translations.end()) << domain << ": untranslated " << msgid;
      // An empty or fuzzy translation counts as missing, since msgfmt leaves both out of the
      // compiled catalogue by default.
      EXPECT_FALSE(found->second.msgstr.empty()) << domain << ": empty " << msgid;
      EXPECT_FALSE(found->second.fuzzy) << domain << ": fuzzy " << msgid;
    }
    for (const auto &[msgid, entry] : translations)
      EXPECT_EQ(templates.count(msgid), 1u) << domain << ": obsolete " << msgid;
  }
}

}  // namespace
