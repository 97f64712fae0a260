// The plug-in's dynamic section: its soname, the only libraries it needs, the four symbols it
// exports, the four host symbols it leaves undefined, and no call that ends the process.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "testing/elf.h"

namespace elf = kitbox::testing::elf;

namespace {

class Elf : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KITBOX_SANITIZED
    GTEST_SKIP() << "sanitizer builds add their runtime libraries";
#endif
  }
};

TEST_F(Elf, SonameAndNeededLibraries) {
  EXPECT_EQ(elf::sonames(PLUGIN_PATH), std::vector<std::string>{"static.so"});
  const std::vector<std::string> needed = elf::needed_libraries(PLUGIN_PATH);
  EXPECT_EQ(std::set<std::string>(needed.begin(), needed.end()),
            (std::set<std::string>{"libresolv.so.2", "libc.so.6"}));
}

TEST_F(Elf, ExportsExactlyFourSymbolsAndImportsTheHost) {
  std::set<std::string> defined, host;
  for (const elf::dynamic_symbol &s : elf::dynamic_symbols(PLUGIN_PATH)) {
    if (s.bind == "LOCAL") continue;
    if (s.section != "UND")
      defined.insert(s.name);
    else if (s.name.find('@') == std::string::npos && s.bind == "GLOBAL")
      host.insert(s.name);
    EXPECT_EQ(s.name.find("GLIBCXX"), std::string::npos) << s.name;
    EXPECT_EQ(s.name.find("CXXABI"), std::string::npos) << s.name;
  }
  EXPECT_EQ(defined,
            (std::set<std::string>{"libxlator_plugin_init", "static_trans", "uid_mappings", "gid_mappings"}));
  EXPECT_EQ(host, (std::set<std::string>{"idmap_verbosity", "idmap_log_func", "xlator_conf_path",
                                         "nfs4_get_default_domain"}));
}

// Loaded into a daemon, the plug-in must never end it: no call that ends the process is linked in.
TEST_F(Elf, NothingEndsTheProcess) {
  for (const elf::dynamic_symbol &s : elf::dynamic_symbols(PLUGIN_PATH)) {
    const std::string name = s.name.substr(0, s.name.find('@'));
    for (const char *ending : {"exit", "_exit", "_Exit", "quick_exit", "abort"})
      EXPECT_NE(name, ending) << "the plug-in calls " << s.name;
  }
}

}  // namespace
