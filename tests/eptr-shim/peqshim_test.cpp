// libpeqshim as its users meet it: the dynamic section, symbol table and version definitions that
// readelf reads from the built file, lookup of the operator at CXXABI_1.3.3, and a program whose
// reference carries that version.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "peq_caller_expectations.h"
#include "testing/elf.h"
#include "testing/process.h"

namespace {

using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::elf::dynamic_symbol;
using kitbox::testing::elf::dynamic_symbols;
using kitbox::testing::elf::needed_libraries;
using kitbox::testing::elf::sonames;
using kitbox::testing::elf::version_definition;
using kitbox::testing::elf::version_definitions;
using kitbox::testing::elf::version_needs;

using peqshim_test::caller_output;
using peqshim_test::operator_binding;
using peqshim_test::operator_name;
using peqshim_test::real_path;

// Both the version of the operator and the name of an absolute symbol that the linker adds for the
// version node.
constexpr const char *node = "CXXABI_1.3.3";

TEST(PeqshimDynamicSection, NeedsTheRuntimeLibrariesInOrderAndRecordsNoSoname) {
  // The order counts, as the vectors are compared element by element. The library imports a
  // versioned symbol from libc alone, so linking with --as-needed would drop the other three
  // entries and fail here.
  EXPECT_EQ(needed_libraries(PEQSHIM_PATH),
            (std::vector<std::string>{"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"}));
  EXPECT_EQ(sonames(PEQSHIM_PATH), std::vector<std::string>{});
}

TEST(PeqshimSymbols, ExportsTheOperatorAtItsDefaultVersionAndTheNodeOnly) {
  std::vector<dynamic_symbol> defined;
  for (auto s : dynamic_symbols(PEQSHIM_PATH)) {
    // Undefined entries are imports, which the next test checks.
    if (s.section == "UND") continue;
    // The operator's code size is the compiler's business; only the node's is fixed.
    if (s.type == "FUNC" && s.size != "0") s.size = "code";
    // A defined function's section is an index that shifts with the file's layout, so it is
    // replaced by a fixed word. ABS is kept, so a function that is not in a real section would
    // still show up.
    if (s.type == "FUNC" && s.section != "ABS") s.section = "text";
    defined.push_back(s);
  }
  // The comparison is exact, so one more exported symbol fails it. "@@" marks the default version,
  // the one that a link without a version picks; a single "@" would not do.
  EXPECT_EQ(defined, (std::vector<dynamic_symbol>{{"0", "OBJECT", "GLOBAL", "DEFAULT", "ABS", node},
                                                  {"code", "FUNC", "GLOBAL", "DEFAULT", "text",
                                                   std::string(operator_name) + "@@" + node}}));
}

TEST(PeqshimSymbols, TakesOnlyCxaFinalizeFromTheRuntimeLibraries) {
  std::vector<std::string> versioned_imports;
  for (const auto &s : dynamic_symbols(PEQSHIM_PATH)) {
    if (s.section != "UND") continue;
    // A weak import may stay unresolved without keeping the library from loading, so this holds
    // for each undefined symbol, with or without a version.
    EXPECT_EQ(s.bind, "WEAK") << s;
    // An import without a version is tied to no particular library. The names with "@" are those
    // the link bound to a runtime library's version.
    if (s.name.find('@') != std::string::npos) versioned_imports.push_back(s.name + " " + s.type);
  }
  // GLIBC_2.2.5 is the base version of glibc on x86-64, so this expectation and the next belong to
  // that architecture.
  EXPECT_EQ(versioned_imports, std::vector<std::string>{"__cxa_finalize@GLIBC_2.2.5 FUNC"});
  EXPECT_EQ(version_needs(PEQSHIM_PATH), std::vector<std::string>{"libc.so.6: GLIBC_2.2.5"});
}

// Index 1 is the base entry, named after the file, and the node follows at index 2. The count of 1
// in each covers the entry's own name; a parent would raise the node's count to 2.
TEST(PeqshimVersions, DefinesTheBaseAndOneNodeWithoutParent) {
  EXPECT_EQ(version_definitions(PEQSHIM_PATH),
            (std::vector<version_definition>{{"BASE", "1", "1", "libpeqshim.so"}, {"none", "2", "1", node}}));
}

using equality_function = bool (*)(const std::exception_ptr &, const std::exception_ptr &);

class PeqshimLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so the tests reach the
    // operator through this handle.
    library_ = dlopen(PEQSHIM_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    symbol_ = dlvsym(library_, operator_name, node);
    ASSERT_NE(symbol_, nullptr) << dlerror();
  }
  // This also runs when SetUp failed, hence the check for a handle that was not opened. After the
  // close symbol_ must not be called.
  void TearDown() override {
    if (library_) dlclose(library_);
  }
  // dlvsym gives an untyped address. The type used here has to match the mangled name, which takes
  // two const exception_ptr references, as nothing checks the cast.
  equality_function equal() const { return reinterpret_cast<equality_function>(symbol_); }

  void *library_ = nullptr;
  void *symbol_ = nullptr;
};

TEST_F(PeqshimLookup, ResolvesInsideTheLibraryAsItsDefaultVersion) {
  Dl_info info{};
  // A lookup through the handle also searches the library's dependencies, libstdc++ among them, so
  // a found symbol does not prove where it lives. dladdr names the file that holds the address.
  ASSERT_NE(dladdr(symbol_, &info), 0);
  EXPECT_EQ(real_path(info.dli_fname), real_path(PEQSHIM_PATH));
  // dlsym asks for no version and gets the default one; the same address shows that CXXABI_1.3.3
  // is that default.
  EXPECT_EQ(dlsym(library_, operator_name), symbol_);
}

TEST_F(PeqshimLookup, ComparesTheHandlesOfTheTwoOperands) {
  const std::exception_ptr empty, other_empty;
  const auto caught = std::make_exception_ptr(std::runtime_error("same text"));
  const auto copy = caught;
  const auto equal_value = std::make_exception_ptr(std::runtime_error("same text"));
  // The operands are references to the locals above, so the table adds no copies of its own.
  // Unequal kinds and the copy appear in both orders, because the operator must not depend on
  // which side an operand is on.
  const struct {
    const char *what;
    const std::exception_ptr &left, &right;
    bool equal;
  } cases[] = {
      {"two empty pointers", empty, other_empty, true},
      {"a pointer and itself", caught, caught, true},
      {"a pointer and its copy", caught, copy, true},
      {"a copy and its original", copy, caught, true},
      {"distinct exceptions of equal value", caught, equal_value, false},
      {"an exception and an empty pointer", caught, empty, false},
      {"an empty pointer and an exception", empty, caught, false},
  };
  for (const auto &c : cases) EXPECT_EQ(equal()(c.left, c.right), c.equal) << c.what;
}

TEST(PeqshimCaller, ReferenceCarriesTheVersionAndIsBoundToTheLibrary) {
  bool reference_found = false;
  // A reference is written with a single "@", unlike the "@@" of the default definition in the
  // library.
  for (const auto &s : dynamic_symbols(PEQ_CALLER_PATH))
    if (s.section == "UND" && s.name == std::string(operator_name) + "@" + node) reference_found = true;
  EXPECT_TRUE(reference_found);
  const auto needs = version_needs(PEQ_CALLER_PATH);
  // The version must also be recorded as needed from libpeqshim.so, since the loader checks each
  // needed version against the library named with it.
  EXPECT_NE(std::find(needs.begin(), needs.end(), std::string("libpeqshim.so: ") + node), needs.end());

  // The loader writes its bindings to standard error, so the program's own output on standard
  // output can still be compared whole.
  const auto result = run_program({PEQ_CALLER_PATH}, run_options{.env = {"LD_DEBUG=bindings"}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, caller_output);
  // The line holds the library's resolved path and the version, so the same operator bound to
  // another library would not match.
  const std::string binding = operator_binding(PEQSHIM_PATH, node);
  EXPECT_NE(result.err.find(binding), std::string::npos) << result.err;
}

}  // namespace
