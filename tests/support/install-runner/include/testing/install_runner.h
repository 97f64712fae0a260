// Running the built install program in a test's temporary directory, and looking at the files it
// leaves behind.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "testing/process.h"

namespace install_test {

using kitbox::testing::exists;
using kitbox::testing::run_options;
using kitbox::testing::run_result;

// Runs install with args; the options' working directory defaults to cwd.
run_result run_install(const std::vector<std::string> &args, const std::string &cwd,
                       run_options options = {});

// Options whose child preloads the fault library (fault_preload.cpp) with the given
// "KITBOX_FAULT_...=value" settings.
run_options with_fault_preload(const std::vector<std::string> &settings);

// lstat of path; the test fails when path is missing.
struct stat status_of(const std::string &path);
mode_t permissions_of(const std::string &path);
// Every name under dir, the entries of its subdirectories as "sub/name".
std::set<std::string> names_under(const std::string &dir);

// "PROG: " as install prints it at the start of every diagnostic.
inline constexpr const char *prefix = "install: ";

// The usage hint that ends every usage error.
std::string usage_hint();

}  // namespace install_test
