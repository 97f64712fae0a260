// The tests' own plug-in host: the host symbols live in plugin_host_test.cpp; these helpers load
// the plug-in and read this machine's users and groups.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <vector>

#include "xlator/plugin.h"

namespace host_test {

extern std::vector<std::string> log_lines;

xlator_operations *plugin();

struct account {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string group_name;  // name of the primary group
};

// root, daemon, bin and nobody as this machine's databases have them. The name is a view, not a
// string reference, so that a call with a literal does not look like a dangling reference.
const std::vector<account> &accounts();
const account &account_named(std::string_view name);

}  // namespace host_test
