// The plug-in loaded with dlopen by a host of the tests' own, against this machine's users and
// groups: the operations' results and error values, the log thresholds, the reverse tables and
// their rebuilding, and lookups in a private user database (shared buckets, very large groups).
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <functional>
#include <string_view>
#include <vector>

#include "host.h"
#include "testing/process.h"

using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace host_test {
// Plays the host for the plug-in: it defines the symbols the plug-in expects from its host, loads
// it once per process and calls it through its operation table. A typical case writes a
// configuration with configure(), which points xlator_conf_path at the file and runs the table's
// init, then calls the lookups and compares results, error values and the messages collected in
// log_lines. The loaded plug-in, the verbosity and log_lines are shared by all cases, so SetUp
// resets the last two and a case has to run init on its own configuration before it relies on a
// mapping. Cases that need a different view of the system run in a child process.
std::vector<std::string> log_lines;
}

namespace {
// Takes printf-style arguments as the plug-in passes them. vasprintf allocates the text, which is
// freed once copied; if it fails, text has no defined value, so it is neither stored nor freed.
void record_log_line(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = nullptr;
  if (vasprintf(&text, format, arguments) >= 0) {
    host_test::log_lines.emplace_back(text);
    free(text);
  }
  va_end(arguments);
}
}  // namespace

extern "C" {
// These need C linkage and must be visible in the executable's dynamic symbol table, or the loader
// cannot bind the plug-in's undefined references to them.
int idmap_verbosity = 0;
xlator_log_function idmap_log_func = record_log_line;
char *xlator_conf_path = nullptr;
int nfs4_get_default_domain(char *, char *domain, size_t length) {
  snprintf(domain, length, "%s", "example.org");
  return 0;
}
}

namespace host_test {

xlator_operations *plugin() {
  // The lambda runs once, on the first call, and the handle is never closed, so the table stays
  // valid for the whole process. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value; a null result is caught by the assertion in SetUp.
  static xlator_operations *loaded = [] {
    // RTLD_NOW makes a missing host function fail here instead of at its first call.
    void *handle = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    auto init = reinterpret_cast<xlator_plugin_init_function>(dlsym(handle, "libxlator_plugin_init"));
    EXPECT_NE(init, nullptr);
    return init != nullptr ? init() : nullptr;
  }();
  return loaded;
}

const std::vector<account> &accounts() {
  static const std::vector<account> all = [] {
    std::vector<account> found;
    for (const char *name : {"root", "daemon", "bin", "nobody"}) {
      passwd *user = getpwnam(name);
      // A missing user is left out rather than reported, and SetUp then skips the case because
      // fewer than four were found.
      if (user == nullptr) continue;
      group *primary = getgrgid(user->pw_gid);
      // The names are copied into strings because later lookups reuse the library's static
      // records.
      found.push_back({name, user->pw_uid, user->pw_gid, primary != nullptr ? primary->gr_name : ""});
    }
    return found;
  }();
  return all;
}

// The reference stays valid, as the vector is static and does not change once built.
const account &account_named(std::string_view name) {
  for (const account &a : accounts())
    if (a.name == name) return a;
  ADD_FAILURE() << "no user " << name;
  return accounts().front();
}

}  // namespace host_test

namespace {

using host_test::account_named;
using host_test::accounts;
using host_test::log_lines;
using host_test::plugin;

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    if (accounts().size() != 4)
      GTEST_SKIP() << "this machine lacks one of the users root, daemon, bin, nobody";
    ASSERT_NE(plugin(), nullptr);
    idmap_verbosity = 0;
    log_lines.clear();
  }
  // The path points into the fixture's config string, which dies with the fixture, so it must not
  // outlive the case.
  void TearDown() override { xlator_conf_path = nullptr; }

  // Writes the configuration and runs init on it.
  int configure(const std::string &text) {
    write_file(config, text);
    // The host symbol is a plain char pointer, hence the cast. It borrows the string's buffer, so
    // config must not change while the plug-in may still read the path.
    xlator_conf_path = const_cast<char *>(config.c_str());
    int result = plugin()->init();
    // Messages from init are dropped, so that a case sees only those of the lookups it makes
    // itself.
    log_lines.clear();
    return result;
  }

  // Principal names for the four accounts and their primary groups.
  std::string standard_config() const {
    // For daemon this gives "user-daemon@REALM = daemon" and a "group-daemon" line with the name
    // of its primary group. The prefixes keep user and group tags apart even where the local names
    // are equal.
    std::string text = "[Static]\n";
    for (const auto &a : accounts()) text += "user-" + a.name + "@REALM = " + a.name + "\n";
    for (const auto &a : accounts()) text += "group-" + a.name + " = " + a.group_name + "\n";
    return text;
  }

  std::string reverse(bool users, unsigned id, size_t length = 256) {
    // The filler makes the result depend on what the plug-in writes, terminator included. A
    // failure becomes text, for example "error -2" for -ENOENT, so that one comparison covers both
    // outcomes.
    std::string buffer(length, '#');
    auto lookup = users ? plugin()->uid_to_principal : plugin()->gid_to_principal;
    int result = lookup(id, "ignored.domain", buffer.data(), buffer.size());
    return result == 0 ? std::string(buffer.c_str()) : "error " + std::to_string(result);
  }

  // dir must be declared before config, whose initializer uses it.
  temp_dir dir;
  std::string config = dir / "nfs.conf";
};

TEST_F(Host, TableNamesThePlugin) {
  EXPECT_STREQ(plugin()->plugin_name, "static");
  // RTLD_NOLOAD gives a handle only if the library is already loaded, which SetUp has seen to. The
  // dlclose below gives back just this extra reference.
  void *handle = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // The exported static_trans is the very table that the init function returned, not a copy.
  EXPECT_EQ(dlsym(handle, "static_trans"), static_cast<void *>(plugin()));
  EXPECT_NE(dlsym(handle, "uid_mappings"), nullptr);
  EXPECT_NE(dlsym(handle, "gid_mappings"), nullptr);
  // Configuration functions linked into the plug-in stay hidden, so they cannot clash with a
  // host's own.
  EXPECT_EQ(dlsym(handle, "conf_setup"), nullptr);
  dlclose(handle);
}

TEST_F(Host, NamesMapToThisMachinesUsersAndGroups) {
  ASSERT_EQ(configure(standard_config()), 0);
  for (const auto &a : accounts()) {
    std::string principal = "user-" + a.name + "@REALM";
    // The odd starting values would show up below if a call returned 0 without storing an id.
    uid_t uid = 12345;
    gid_t gid = 12345;
    ASSERT_EQ(plugin()->user_to_uid(principal.c_str(), &uid), 0) << a.name;
    EXPECT_EQ(uid, a.uid);
    ASSERT_EQ(plugin()->principal_to_ids("krb5", principal.c_str(), &uid, &gid), 0);
    EXPECT_EQ(uid, a.uid);
    EXPECT_EQ(gid, a.gid);
    ASSERT_EQ(plugin()->group_to_gid(("group-" + a.name).c_str(), &gid), 0);
    EXPECT_EQ(gid, a.gid);

    gid_t expected[256];
    int expected_count = 256;
    ASSERT_GE(getgrouplist(a.name.c_str(), a.gid, expected, &expected_count), 0);
    gid_t groups[256];
    // count goes in as the capacity of groups and comes back as the number stored. The comparison
    // covers order too, so the plug-in must list groups just as getgrouplist does.
    int count = 256;
    ASSERT_EQ(plugin()->principal_to_groups("spkm3", principal.c_str(), groups, &count), 0);
    EXPECT_EQ(std::vector<gid_t>(groups, groups + count),
              std::vector<gid_t>(expected, expected + expected_count));
  }
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(Host, GroupListTooSmallReportsNeededCount) {
  ASSERT_EQ(configure(standard_config()), 0);
  gid_t groups[1] = {777};
  // With no room at all the call reports how many entries are needed, at least the primary group,
  // and leaves the array alone, as the 777 shows. A caller can then retry with a larger array.
  int count = 0;
  EXPECT_EQ(plugin()->principal_to_groups("krb5", "user-root@REALM", groups, &count), -ERANGE);
  EXPECT_GE(count, 1);
  EXPECT_EQ(groups[0], 777u);
}

TEST_F(Host, MechanismMustBeKrb5OrSpkm3) {
  ASSERT_EQ(configure(standard_config()), 0);
  uid_t uid;
  gid_t gid;
  gid_t groups[8];
  int count = 8;
  // The match is exact: another case, a prefix, a trailing space and an empty name are all
  // refused, although the principal itself is mapped.
  for (const char *mechanism : {"KRB5", "krb", "spkm3 ", ""}) {
    EXPECT_EQ(plugin()->principal_to_ids(mechanism, "user-root@REALM", &uid, &gid), -EINVAL) << mechanism;
    EXPECT_EQ(plugin()->principal_to_groups(mechanism, "user-root@REALM", groups, &count), -EINVAL);
  }
}

TEST_F(Host, UnknownNamesAndMissingLocalUsers) {
  ASSERT_EQ(configure("[Static]\nghost = kitbox-no-such-user\n"), 0);
  uid_t uid;
  gid_t gid;
  // A name that is no tag and a tag whose local account is missing give the same error. Only the
  // second, a likely configuration mistake, is logged at verbosity 0, and -1 silences that too.
  EXPECT_EQ(plugin()->user_to_uid("not-a-tag", &uid), -ENOENT);
  EXPECT_TRUE(log_lines.empty());
  EXPECT_EQ(plugin()->user_to_uid("ghost", &uid), -ENOENT);
  EXPECT_EQ(plugin()->group_to_gid("ghost", &gid), -ENOENT);
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "static_getpwnam: localname 'kitbox-no-such-user' for 'ghost' not found",
                           "static_getgrnam: local group 'kitbox-no-such-user' for 'ghost' not found"}));
  log_lines.clear();
  idmap_verbosity = -1;
  EXPECT_EQ(plugin()->user_to_uid("ghost", &uid), -ENOENT);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(Host, SuccessIsLoggedOnlyAboveVerbosityThree) {
  ASSERT_EQ(configure(standard_config()), 0);
  uid_t uid;
  gid_t gid;
  // Level 3 is the last silent one and level 4 the first that logs a successful mapping.
  idmap_verbosity = 3;
  EXPECT_EQ(plugin()->user_to_uid("user-daemon@REALM", &uid), 0);
  EXPECT_TRUE(log_lines.empty());
  idmap_verbosity = 4;
  EXPECT_EQ(plugin()->user_to_uid("user-daemon@REALM", &uid), 0);
  EXPECT_EQ(plugin()->group_to_gid("group-daemon", &gid), 0);
  EXPECT_EQ(log_lines,
            (std::vector<std::string>{"static_getpwnam: name 'user-daemon@REALM' mapped to 'daemon'",
                                      "static_getgrnam: group 'group-daemon' mapped to '" +
                                          account_named("daemon").group_name + "'"}));
}

TEST_F(Host, ReverseTablesGiveTheFirstLoadedTag) {
  // The drop-in directory is the configuration path with ".d" added. Its file is read after the
  // main one, so of the three tags for root, first-root is loaded first and wins.
  std::string drop = config + ".d";
  ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
  write_file(drop + "/1-more.conf", "[Static]\nlate-root = root\n");
  ASSERT_EQ(configure("[Static]\nfirst-root = root\nsecond-root = root\nbin = bin\n"), 0);
  EXPECT_EQ(reverse(true, account_named("root").uid), "first-root");
  // "bin" names both a user and a group here.
  if (group *bin_group = getgrnam("bin"); bin_group != nullptr) {
    EXPECT_EQ(reverse(false, bin_group->gr_gid), "bin");
  }
  EXPECT_EQ(reverse(true, account_named("bin").uid), "bin");
  // This id is above 2147483647, so it also checks that large unsigned ids are looked up without
  // trouble; no tag maps to it.
  EXPECT_EQ(reverse(true, 4000000000u), "error -2");
}

TEST_F(Host, ReverseLookupNeverWritesPastTheBuffer) {
  ASSERT_EQ(configure("[Static]\nroot-principal = root\n"), 0);
  unsigned uid = account_named("root").uid;
  // 14 characters and the terminator make 15. A length of 14 must fail without touching a byte,
  // while 15 succeeds and leaves the four filler characters behind it as they were.
  size_t needed = strlen("root-principal") + 1;
  std::string small(needed + 4, '#');
  EXPECT_EQ(plugin()->uid_to_principal(uid, nullptr, small.data(), needed - 1), -ERANGE);
  EXPECT_EQ(small, std::string(needed + 4, '#'));
  EXPECT_EQ(plugin()->uid_to_principal(uid, nullptr, small.data(), needed), 0);
  EXPECT_EQ(small, std::string("root-principal") + '\0' + "####");
}

TEST_F(Host, InitRebuildsBothReverseTables) {
  ASSERT_EQ(configure(standard_config()), 0);
  EXPECT_EQ(reverse(false, account_named("nobody").gid), "group-nobody");
  EXPECT_EQ(reverse(true, account_named("nobody").uid), "user-nobody@REALM");
  // Only root is mapped now, so the entries for nobody, just shown to exist, must be gone from
  // both tables: init replaces the tables rather than adding to them.
  ASSERT_EQ(configure("[Static]\nuser-root@REALM = root\n"), 0);
  EXPECT_EQ(reverse(false, account_named("nobody").gid), "error -2");
  EXPECT_EQ(reverse(true, account_named("nobody").uid), "error -2");
}

TEST_F(Host, DollarValuesNameLocalUsers) {
  // The first value comes from the process environment, the second from the file's own
  // [environment] section.
  setenv("KITBOX_MAPPED_USER", "daemon", 1);
  ASSERT_EQ(configure("[Static]\nfromenv = $KITBOX_MAPPED_USER\nfromsection = $KITBOX_UNSET_USER\n"
                      "[environment]\nKITBOX_UNSET_USER = bin\n"),
            0);
  // The lookup of fromsection below must still give bin with this variable gone from the
  // environment.
  unsetenv("KITBOX_UNSET_USER");
  uid_t uid;
  EXPECT_EQ(plugin()->user_to_uid("fromenv", &uid), 0);
  EXPECT_EQ(uid, account_named("daemon").uid);
  EXPECT_EQ(plugin()->user_to_uid("fromsection", &uid), 0);
  EXPECT_EQ(uid, account_named("bin").uid);
  unsetenv("KITBOX_MAPPED_USER");
}

TEST_F(Host, FreshPluginWithoutConfigurationPathMapsNothing) {
  int status = kitbox::testing::in_child([] {
    xlator_conf_path = nullptr;
    void *handle = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    auto init = reinterpret_cast<xlator_plugin_init_function>(dlsym(handle, "libxlator_plugin_init"));
    xlator_operations *fresh = init();
    // A missing path is no error for init, but no name maps afterwards, not even root: the plug-in
    // does not fall back to local accounts of the same name. The return values 2 and 3 tell which
    // step failed.
    if (fresh->init() != 0) return 2;
    uid_t uid;
    gid_t gid;
    char name[64];
    if (fresh->user_to_uid("root", &uid) != -ENOENT || fresh->group_to_gid("root", &gid) != -ENOENT ||
        fresh->uid_to_principal(0, nullptr, name, sizeof name) != -ENOENT)
      return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A child with its own mount namespace sees files of the test's making as /etc/passwd and
// /etc/group; 77 means the machine does not allow that.
int with_private_databases(const std::string &passwd_text, const std::string &group_text, const temp_dir &dir,
                           const std::function<int()> &fn) {
  write_file(dir / "passwd", passwd_text);
  write_file(dir / "group", group_text);
  return kitbox::testing::in_child([&] {
    // The order matters. The new namespace comes first, then every mount in it is made private,
    // since on a machine with shared mounts the two bind mounts would otherwise spread to the rest
    // of the system. They disappear with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return 77;
    return fn();
  });
}

TEST_F(Host, IdsSharingABucketAndVeryLargeGroups) {
  std::string members;
  // The 4000 names add up to more than 110,000 bytes in one group record, so a group lookup with a
  // small fixed buffer would fail.
  for (int i = 0; i < 4000; ++i)
    members += (i == 0 ? "" : ",") + std::string("member-with-a-long-name-") + std::to_string(i);
  // 261 is 5 + 256, so both ids leave the same remainder when divided by 256 and have to be told
  // apart within one bucket.
  std::string passwd_text = "five:x:5:5::/:/bin/sh\ntwosixtyone:x:261:261::/:/bin/sh\n";
  std::string group_text = "five:x:5:\ntwosixtyone:x:261:\nhuge:x:70000:" + members + "\n";
  // The file is written directly instead of through configure(), because init has to run in the
  // child, where the private user and group files are in place.
  write_file(config, "[Static]\np5 = five\np261 = twosixtyone\nbig = huge\n");
  xlator_conf_path = const_cast<char *>(config.c_str());
  int status = with_private_databases(passwd_text, group_text, dir, [&] {
    if (plugin()->init() != 0) return 2;
    if (reverse(true, 5) != "p5" || reverse(true, 261) != "p261" || reverse(false, 261) != "p261") return 3;
    gid_t gid = 0;
    if (plugin()->group_to_gid("big", &gid) != 0 || gid != 70000) return 4;
    // The reverse table must hold the large group too, so building it in init has to cope with the
    // long record as well.
    if (reverse(false, 70000) != "big") return 5;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace on this machine";
  EXPECT_EQ(status, 0);
}

}  // namespace
