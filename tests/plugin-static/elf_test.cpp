// The plug-in's dynamic section: its soname, the only libraries it needs, the four symbols it
// exports and the four host symbols it leaves undefined.
#include <cctype>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

#include "testing/process.h"

using kitbox::testing::run_program;

namespace {

class elf : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KITBOX_SANITIZED
    GTEST_SKIP() << "sanitizer builds add their runtime libraries";
#endif
  }
};

std::set<std::string> fields_of(const std::string &readelf_output, const std::string &marker, size_t from) {
  std::set<std::string> found;
  std::istringstream lines(readelf_output);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + from);
    found.insert(rest.substr(0, rest.find(']')));
  }
  return found;
}

TEST_F(elf, soname_and_needed_libraries) {
  auto r = run_program({"readelf", "-dW", PLUGIN_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fields_of(r.out, "Library soname: [", 17), (std::set<std::string>{"static.so"}));
  EXPECT_EQ(fields_of(r.out, "Shared library: [", 17),
            (std::set<std::string>{"libresolv.so.2", "libc.so.6"}));
}

TEST_F(elf, exports_exactly_four_symbols_and_imports_the_host) {
  auto r = run_program({"readelf", "--dyn-syms", "-W", PLUGIN_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> defined, host;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, visibility, section, name;
    if (!(fields >> num >> value >> size >> type >> bind >> visibility >> section >> name)) continue;
    if (!isdigit(static_cast<unsigned char>(num[0])) || bind == "LOCAL") continue;
    if (section != "UND")
      defined.insert(name);
    else if (name.find('@') == std::string::npos && bind == "GLOBAL")
      host.insert(name);
    EXPECT_EQ(name.find("GLIBCXX"), std::string::npos) << name;
    EXPECT_EQ(name.find("CXXABI"), std::string::npos) << name;
  }
  EXPECT_EQ(defined,
            (std::set<std::string>{"libxlator_plugin_init", "static_trans", "uid_mappings", "gid_mappings"}));
  EXPECT_EQ(host, (std::set<std::string>{"idmap_verbosity", "idmap_log_func", "xlator_conf_path",
                                         "nfs4_get_default_domain"}));
}

}  // namespace
