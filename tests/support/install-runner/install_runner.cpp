#include "testing/install_runner.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace install_test {

run_result run_install(const std::vector<std::string> &args, const std::string &cwd, run_options options) {
  std::vector<std::string> argv{INSTALL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options.cwd.empty()) options.cwd = cwd;
  // Messages are compared in the untranslated "C" form unless a test asks for another locale.
  options.env.insert(options.env.begin(), "LC_ALL=C");
  return kitbox::testing::run_program(argv, options);
}

run_options with_fault_preload(const std::vector<std::string> &settings) {
  run_options options;
  options.env = settings;
  options.env.push_back(std::string("LD_PRELOAD=") + FAULT_PRELOAD);
  // A sanitized program wants its runtime loaded first; the order does not matter here.
  options.env.push_back(kitbox::testing::asan_options_with("verify_asan_link_order=0"));
  return options;
}

struct stat status_of(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path << " is missing";
  return status;
}

mode_t permissions_of(const std::string &path) { return status_of(path).st_mode & 07777; }

namespace {

void collect_names(const std::string &dir, const std::string &prefix, std::set<std::string> &names) {
  DIR *stream = opendir((dir + "/" + prefix).c_str());
  EXPECT_NE(stream, nullptr) << dir << "/" << prefix;
  if (stream == nullptr) return;
  while (const dirent *entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.insert(prefix + name);
    if (entry->d_type == DT_DIR) collect_names(dir, prefix + name + "/", names);
  }
  closedir(stream);
}

}  // namespace

std::set<std::string> names_under(const std::string &dir) {
  std::set<std::string> names;
  collect_names(dir, "", names);
  return names;
}

std::string usage_hint() {
  return std::string("Try '") + INSTALL_PROGRAM + " --help' for more information.\n";
}

}  // namespace install_test
