// xlator-static's edits cut short or failing at one exact system call: what the file holds
// afterwards, what the copy kept for an in-place edit is trusted for, and what the next load and
// the next edit make of it.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "testing/process.h"

using kitbox::testing::asan_options_with;
using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    original = "[Static]\nsvc = daemon\n";
    // Long enough that a rewrite killed half-way leaves a torn file.
    for (int i = 0; i < 5000; ++i) original += "tag" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
    write_file(config, original);
  }
  run_result run(const std::vector<std::string> &args, const run_options &options = {}) {
    std::vector<std::string> argv = {XLATOR_STATIC, "-c", config};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
  }
  // Runs the tool killed with SIGKILL at the given call (see kill_preload.cpp).
  run_result run_killed(const std::vector<std::string> &args, const std::string &at) {
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + KILL_PRELOAD, "KITBOX_KILL_AT=" + at,
                   asan_options_with("verify_asan_link_order=0")};
    return run(args, options);
  }
  // Runs the tool under strace with a fault injected; status 77 when strace cannot do that here.
  run_result run_injected(const std::vector<std::string> &args, const std::string &inject) {
    if (run_program({"strace", "-qq", "-o", "/dev/null", "true"}).status != 0) return {77, 0, "", ""};
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + inject,
                                     XLATOR_STATIC, "-c", config};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
  // The edit of svc to a longer value, killed half-way through writing it over the file, which has
  // a second name so that it is rewritten in place; the file is left torn.
  void kill_in_place_edit() {
    if (access(second_name.c_str(), F_OK) != 0) {
      ASSERT_EQ(link(config.c_str(), second_name.c_str()), 0);
    }
    run_result r = run_killed({"set", "Static", "svc", "a-longer-name"}, "pwrite 2");
    ASSERT_EQ(r.signal, SIGKILL) << r.err;
    torn = read_file(config);
    ASSERT_TRUE(torn != original) << "the kill came before the rewrite";
    ASSERT_EQ(access(copy_name().c_str(), F_OK), 0) << listing();
  }
  std::string copy_name(const std::string &file = "nfs.conf") const {
    struct stat info {};
    if (stat((dir / file).c_str(), &info) != 0) return "";
    return dir / (".before-edit-" + std::to_string(info.st_ino));
  }
  std::string listing() const {
    std::string names;
    if (DIR *d = opendir(dir.path().c_str())) {
      std::vector<std::string> all;
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) all.push_back(e->d_name);
      closedir(d);
      std::sort(all.begin(), all.end());
      for (const auto &n : all) names += n + "\n";
    }
    return names;
  }
  temp_dir dir;
  std::string config = dir / "nfs.conf";
  std::string second_name = dir / "other-name";
  std::string original, torn;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// An edit killed before its new file has its name leaves no file behind; one killed between naming
// it and the rename leaves a hidden name that the next edit removes.
TEST_F(Recovery, KilledAtomicEditLeavesNoName) {
  int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed < 0) GTEST_SKIP() << "no unnamed files here: " << strerror(errno);
  ::close(unnamed);
  for (const char *at : {"pwrite 1", "fsync 1", "linkat 1", "rename 1"}) {
    run_result r = run_killed({"set", "Static", "svc", "bin"}, at);
    EXPECT_EQ(r.signal, SIGKILL) << at << r.err;
    EXPECT_TRUE(read_file(config) == original) << at;
    if (std::string(at) != "rename 1") {
      EXPECT_EQ(listing(), "nfs.conf\n") << at;
    }
    EXPECT_EQ(run({"set", "Static", "svc", "daemon"}).status, 0) << at;
    EXPECT_TRUE(read_file(config) == original) << at;
    EXPECT_EQ(listing(), "nfs.conf\n") << at;
  }
}

// A first set that creates the file, killed at any step, leaves no file: an empty main file would
// replace the whole configuration.
TEST_F(Recovery, KilledCreationLeavesNoFile) {
  int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed < 0) GTEST_SKIP() << "no unnamed files here: " << strerror(errno);
  ::close(unnamed);
  ASSERT_EQ(unlink(config.c_str()), 0);
  for (const char *at : {"pwrite 1", "fsync 1", "linkat 1"}) {
    run_result r = run_killed({"set", "Static", "svc", "bin"}, at);
    EXPECT_EQ(r.signal, SIGKILL) << at << r.err;
    EXPECT_EQ(listing(), "") << at;
  }
  run_result r = run({"set", "Static", "svc", "bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(config), "[Static]\nsvc = bin\n");
  EXPECT_EQ(listing(), "nfs.conf\n");
}

// A load never writes: after an in-place edit killed half-way, get, dump and a translation through
// the plug-in take the old text from the copy and say so, and leave file and copy as they are;
// the next edit puts the old text back under its lock and makes its own change.
TEST_F(Recovery, KilledInPlaceEditIsReadFromTheCopyAndUndoneByTheNextEdit) {
  kill_in_place_edit();
  const std::string copy = copy_name();
  const std::string reading = "\"" + config + "\" holds an interrupted edit; the text from before it is read from \"" +
                              copy + "\"";
  const std::vector<std::string> reads[] = {
      {"get", "Static", "svc"}, {"dump"}, {"-p", PLUGIN_PATH, "-v", "0", "user", "svc"}};
  for (const auto &args : reads) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_TRUE(contains(r.err, reading)) << args[0] << r.err;
    EXPECT_FALSE(contains(r.out, "a-longer-name")) << args[0];
    EXPECT_TRUE(read_file(config) == torn) << args[0];
    EXPECT_EQ(access(copy.c_str(), F_OK), 0) << args[0];
  }
  EXPECT_EQ(run({"get", "Static", "svc"}).out, "daemon\n");
  run_result r = run({"set", "Static", "tag7", "changed"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "\"" + config + "\" held an interrupted edit; its text from before the edit is "
                                              "restored from \"" + copy + "\""))
      << r.err;
  std::string expected = original;
  expected.replace(expected.find("tag7 = value7"), 13, "tag7 = changed");
  EXPECT_TRUE(read_file(config) == expected);
  EXPECT_TRUE(read_file(second_name) == expected);
  EXPECT_EQ(listing(), "nfs.conf\nother-name\n");
}

// A reader that may read the file but not write it (an ordinary user) reads the copy in the same
// way; the copy grants it no more than the file does.
TEST_F(Recovery, OrdinaryReaderReadsTheKeptCopy) {
  if (std::string why = kitbox::testing::why_nobody_cannot_run(XLATOR_STATIC); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  kill_in_place_edit();
  run_options as_nobody;
  as_nobody.as_nobody = true;
  run_result r = run({"get", "Static", "svc"}, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon\n");
  EXPECT_TRUE(contains(r.err, "\"" + config + "\" holds an interrupted edit; the text from before it is read from \"" +
                                  copy_name() + "\""))
      << r.err;
  EXPECT_TRUE(read_file(config) == torn);
}

// A copy applies only to the file and the state its edit left. When the administrator mended the
// file after the kill, or the copy lies beside another file that holds the same old text, loads
// read the file as it is and edits are refused, both naming the copy, and nothing is written.
TEST_F(Recovery, CopyOfAnotherStateOrFileIsLeftAlone) {
  struct event {
    const char *name;
    std::string file;      // the file looked at afterwards
    std::string value;     // of svc there
  };
  const event events[] = {{"mended in place", "nfs.conf", "bin"}, {"copy beside another file", "moved.conf", "daemon"}};
  for (const event &e : events) {
    write_file(config, original);
    kill_in_place_edit();
    if (e.file == "moved.conf") {
      write_file(dir / e.file, original);
      ASSERT_EQ(rename(copy_name().c_str(), copy_name(e.file).c_str()), 0);
    } else {
      write_file(config, "[Static]\nsvc = bin\n");  // same inode, as "printf ... > nfs.conf" does
    }
    const std::string file = dir / e.file, copy = copy_name(e.file), text = read_file(file);
    const std::string changed = "\"" + file + "\" was changed after the edit that left \"" + copy + "\" was cut short";
    std::vector<std::string> get = {XLATOR_STATIC, "-c", file, "get", "Static", "svc"};
    run_result r = run_program(get);
    EXPECT_EQ(r.status, 0) << e.name << r.err;
    EXPECT_EQ(r.out, e.value + "\n") << e.name;
    EXPECT_TRUE(contains(r.err, changed + "; the file is read as it is and both are left alone")) << e.name << r.err;
    if (e.file == "nfs.conf") {
      r = run_program({XLATOR_STATIC, "-c", file, "-p", PLUGIN_PATH, "-v", "0", "user", "svc"});
      EXPECT_EQ(r.out, run_program({"id", "-u", "bin"}).out) << e.name << r.err;
    }
    r = run_program({XLATOR_STATIC, "-c", file, "set", "Static", "svc", "root"});
    EXPECT_EQ(r.status, 1) << e.name << r.err;
    EXPECT_TRUE(contains(r.err, changed + "; nothing is edited while that copy is there")) << e.name << r.err;
    EXPECT_TRUE(read_file(file) == text) << e.name;
    EXPECT_EQ(access(copy.c_str(), F_OK), 0) << e.name;
    ASSERT_EQ(unlink(copy.c_str()), 0);
  }
}

// A copy is trusted only when nobody else can have made or shared it. Each tampering makes loads
// name the copy as untrusted and read the file as it is, without a byte of the copy's text.
TEST_F(Recovery, CopyThatAnotherUserCouldHaveMadeIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  struct tampering {
    const char *name;
    void (*apply)(const std::string &copy, const std::string &dir);
  };
  const tampering cases[] = {
      {"second link", [](const std::string &copy, const std::string &d) { link(copy.c_str(), (d + "/kept").c_str()); }},
      {"owned by another user", [](const std::string &copy, const std::string &) { chown(copy.c_str(), 65534, 65534); }},
      {"readable beyond the file", [](const std::string &copy, const std::string &) { chmod(copy.c_str(), 0644); }},
      {"given to another group", [](const std::string &copy, const std::string &) { chown(copy.c_str(), 0, 65534); }},
      {"a secret linked in its place",
       [](const std::string &copy, const std::string &d) {
         write_file(d + "/secret", "[Static]\nsvc = secret\n", 0600);
         unlink(copy.c_str());
         link((d + "/secret").c_str(), copy.c_str());
       }},
  };
  for (const tampering &t : cases) {
    write_file(config, original, 0640);
    kill_in_place_edit();
    const std::string copy = copy_name();
    t.apply(copy, dir.path());
    for (const std::vector<std::string> &args : {std::vector<std::string>{"get", "Static", "svc"}, {"dump"}}) {
      run_result r = run(args);
      EXPECT_TRUE(contains(r.err, "\"" + copy + "\" is not a copy this file's owner made, ignored")) << t.name << r.err;
      EXPECT_FALSE(contains(r.err, "interrupted edit")) << t.name << r.err;
      EXPECT_FALSE(contains(r.out, "daemon") || contains(r.out, "secret")) << t.name << r.out;
      EXPECT_TRUE(read_file(config) == torn) << t.name;
    }
    for (const char *name : {"kept", "secret"}) unlink((dir / name).c_str());
    unlink(copy.c_str());
  }
}

// After the kill the administrator narrows the file's protection (chmod, chgrp): its copy now grants
// more than the file, and loads do not use it; an edit, which would replace it with a copy of its
// own and so make the torn text final, stops and names it until the administrator has decided.
TEST_F(Recovery, CopyWiderThanTheNarrowedFileStopsEdits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to the group nogroup needs root";
  struct narrowing {
    const char *name;
    int (*apply)(const char *file);
  };
  const narrowing cases[] = {
      {"chmod 600", [](const char *file) { return chmod(file, 0600); }},
      {"chgrp nogroup", [](const char *file) { return chown(file, 0, 65534); }},
  };
  for (const narrowing &n : cases) {
    write_file(config, original);
    ASSERT_EQ(chown(config.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(config.c_str(), 0640), 0);
    kill_in_place_edit();
    const std::string copy = copy_name();
    ASSERT_EQ(n.apply(config.c_str()), 0) << n.name << strerror(errno);
    run_result r = run({"get", "Static", "svc"});
    EXPECT_TRUE(contains(r.err, "\"" + copy + "\" is not a copy this file's owner made, ignored")) << n.name << r.err;
    EXPECT_FALSE(contains(r.err, "interrupted edit")) << n.name << r.err;
    r = run({"set", "Static", "tag7", "changed"});
    EXPECT_EQ(r.status, 1) << n.name << r.err;
    EXPECT_TRUE(contains(r.err, "\"" + config + "\" not edited: \"" + copy +
                                    "\" beside it may hold its text from before an interrupted edit but grants "
                                    "more than the file does; nothing is edited while that copy is there"))
        << n.name << r.err;
    EXPECT_TRUE(read_file(config) == torn) << n.name;
    EXPECT_EQ(access(copy.c_str(), F_OK), 0) << n.name << listing();
    // The administrator decides for the copy: protected as the file is, it is used again.
    ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
    r = run({"set", "Static", "tag7", "changed"});
    EXPECT_EQ(r.status, 0) << n.name << r.err;
    EXPECT_TRUE(contains(r.err, "held an interrupted edit")) << n.name << r.err;
    std::string expected = original;
    expected.replace(expected.find("tag7 = value7"), 13, "tag7 = changed");
    EXPECT_TRUE(read_file(config) == expected) << n.name;
    EXPECT_EQ(listing(), "nfs.conf\nother-name\n") << n.name;
  }
}

// A copy that cannot be checked (reading the file's ACL or its own fails) is neither used nor taken
// for someone else's, which the edit would replace with its own copy, losing the old text: the
// edit stops, file and copy stay as they are, and the next edit that can check it restores it.
TEST_F(Recovery, CopyThatCannotBeCheckedStopsTheEdit) {
  for (const char *inject : {"fgetxattr:error=EIO:when=1", "fgetxattr:error=EIO:when=2"}) {
    write_file(config, original);
    kill_in_place_edit();
    const std::string copy = copy_name();
    run_result r = run_injected({"set", "Static", "tag7", "changed"}, inject);
    if (r.status == 77) GTEST_SKIP() << "strace cannot inject faults here";
    EXPECT_EQ(r.status, 1) << inject << r.err;
    EXPECT_TRUE(contains(r.err, "cannot check \"" + copy + "\": Input/output error")) << inject << r.err;
    EXPECT_TRUE(contains(r.err, "\"" + config + "\" not edited: the copy of an interrupted edit beside it could "
                                                "not be checked"))
        << inject << r.err;
    EXPECT_TRUE(read_file(config) == torn) << inject;
    EXPECT_EQ(access(copy.c_str(), F_OK), 0) << inject << listing();
    r = run({"set", "Static", "tag7", "changed"});
    EXPECT_EQ(r.status, 0) << inject << r.err;
    EXPECT_TRUE(contains(r.err, "held an interrupted edit")) << inject << r.err;
    std::string expected = original;
    expected.replace(expected.find("tag7 = value7"), 13, "tag7 = changed");
    EXPECT_TRUE(read_file(config) == expected) << inject;
    EXPECT_EQ(listing(), "nfs.conf\nother-name\n") << inject;
  }
}

// The copy of a file with an access ACL keeps the ACL: a member of the file's group whom the ACL
// denies cannot read the old text from the copy either, and the copy is still the editor's.
TEST_F(Recovery, CopyKeepsTheFilesAccessAcl) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to the group nogroup needs root";
  // user::rw- user:65534:--- group::r-- mask::r-- other::---, as the kernel stores it.
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string e(8, '\0');
    memcpy(&e[0], &tag, 2);
    memcpy(&e[2], &perm, 2);
    memcpy(&e[4], &id, 4);
    return e;
  };
  const uint32_t none = 0xffffffff;
  std::string acl("\x02\0\0\0", 4);
  acl += entry(0x01, 6, none) + entry(0x02, 0, 65534) + entry(0x04, 4, none) + entry(0x10, 4, none) +
         entry(0x20, 0, none);
  write_file(config, original, 0640);
  ASSERT_EQ(chown(config.c_str(), 0, 65534), 0);
  if (setxattr(config.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here: " << strerror(errno);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  kill_in_place_edit();
  const std::string copy = copy_name();
  char kept[256];
  ssize_t length = getxattr(copy.c_str(), "system.posix_acl_access", kept, sizeof kept);
  ASSERT_GT(length, 0) << strerror(errno);
  EXPECT_EQ(std::string(kept, static_cast<size_t>(length)), acl);
  int denied = kitbox::testing::as_nobody([&] {
    int fd = open(copy.c_str(), O_RDONLY);
    return fd < 0 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(denied, 0);
  run_result r = run({"get", "Static", "svc"});
  EXPECT_EQ(r.out, "daemon\n");
  EXPECT_TRUE(contains(r.err, "holds an interrupted edit")) << r.err;
}

// Success means every step succeeded, and a failure keeps the file as it was or leaves the copy
// that undoes it. Each case injects one failing system call into an edit.
TEST_F(Recovery, EveryStepOfAnEditIsChecked) {
  struct fault {
    const char *inject;
    bool in_place;           // the file has a second name
    std::string message;     // part of the error
    bool file_kept;          // byte for byte as before; else it holds the new text
    bool copy_left;
  };
  const fault faults[] = {
      // the new file is flushed before it replaces the old one
      {"fsync:error=EIO:when=1", false, "Error writing to config file: Input/output error", true, false},
      {"fsync:error=EIO:when=2", true, "Error writing to config file: Input/output error", true, false},
      // the replacement's name is flushed before the edit counts as done
      {"fsync:error=EIO:when=2", false, "Error writing to config file: Input/output error", false, false},
      // after the room for the longer text is reserved: no zero bytes stay behind
      {"pwrite64:error=EIO:when=2+", true, "the old text could not be written back: Input/output error", true, true},
      {"unlink:error=EPERM", true, "the edit is not complete: \"COPY\" could not be removed: Operation not permitted",
       false, true},
      {"fsync:error=EIO:when=4", true,
       "the edit is not complete: the removal of \"COPY\" could not be flushed: Input/output error", false, false},
  };
  for (const fault &f : faults) {
    write_file(config, original);
    if (f.in_place && access(second_name.c_str(), F_OK) != 0) {
      ASSERT_EQ(link(config.c_str(), second_name.c_str()), 0);
    }
    if (!f.in_place) unlink(second_name.c_str());
    std::string copy = copy_name(), message = f.message;
    if (size_t at = message.find("COPY"); at != std::string::npos) message.replace(at, 4, copy);
    run_result r = run_injected({"set", "Static", "svc", "a-longer-name"}, f.inject);
    if (r.status == 77) GTEST_SKIP() << "strace cannot inject faults here";
    EXPECT_EQ(r.status, 1) << f.inject << r.err;
    EXPECT_TRUE(contains(r.err, message)) << f.inject << r.err;
    std::string now = read_file(config);
    if (f.file_kept) {
      EXPECT_TRUE(now == original) << f.inject;
    } else {
      EXPECT_TRUE(contains(now, "svc = a-longer-name\n")) << f.inject;
    }
    EXPECT_EQ(access(copy.c_str(), F_OK) == 0, f.copy_left) << f.inject << listing();
    if (f.copy_left) {
      // Until the copy is gone the edit has not happened, for readers too.
      EXPECT_EQ(run({"get", "Static", "svc"}).out, "daemon\n") << f.inject;
      unlink(copy.c_str());
    }
    EXPECT_EQ(listing(), f.in_place ? "nfs.conf\nother-name\n" : "nfs.conf\n") << f.inject;
  }
}

// Names made beside the file fit whatever the file's name, and one that another user occupies in
// advance does not stop the edit.
TEST_F(Recovery, NamesBesideTheFileAlwaysFitAndCannotBeBlocked) {
  const std::string long_name = std::string(250, 'n') + ".conf";
  config = dir / long_name;
  write_file(config, original);
  run_result r = run({"set", "Static", "svc", "bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(link(config.c_str(), second_name.c_str()), 0);
  r = run({"set", "Static", "svc", "root"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(read_file(second_name), "svc = root\n"));
  r = run_killed({"set", "Static", "svc", "a-longer-name"}, "pwrite 2");
  ASSERT_EQ(r.signal, SIGKILL) << r.err;
  r = run({"get", "Static", "svc"});
  EXPECT_EQ(r.out, "root\n") << r.err;
  EXPECT_TRUE(contains(r.err, "holds an interrupted edit")) << r.err;
  EXPECT_EQ(run({"set", "Static", "svc", "daemon"}).status, 0);
  EXPECT_EQ(listing(), "nfs.conf\n" + long_name + "\nother-name\n");

  config = dir / "nfs.conf";
  ASSERT_EQ(mkdir((dir / ".nfs.conf.new").c_str(), 0755), 0);
  r = run({"set", "Static", "svc", "bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(read_file(config), "svc = bin\n"));
  EXPECT_EQ(listing(), ".nfs.conf.new\nnfs.conf\n" + long_name + "\nother-name\n");
}

// Something under the copy's name made in advance (a directory, another user's one in a sticky
// directory among them) neither stops an in-place edit nor hides its copy from the next load.
TEST_F(Recovery, CopyNameTakenInAdvanceDoesNotStopEdits) {
  if (std::string why = kitbox::testing::why_nobody_cannot_run(XLATOR_STATIC); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  ASSERT_EQ(link(config.c_str(), second_name.c_str()), 0);
  const std::string copy = copy_name();
  for (bool by_nobody : {false, true}) {
    const char *way = by_nobody ? "another user's directory" : "a directory";
    if (by_nobody) {
      ASSERT_EQ(kitbox::testing::as_nobody([&] { return mkdir(copy.c_str(), 0755); }), 0);
    } else {
      ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
    }
    run_result r = run({"set", "Static", "svc", "bin"});
    EXPECT_EQ(r.status, 0) << way << r.err;
    EXPECT_TRUE(contains(read_file(second_name), "svc = bin\n")) << way;
    r = run_killed({"set", "Static", "svc", "a-longer-name"}, "pwrite 2");
    ASSERT_EQ(r.signal, SIGKILL) << way << r.err;
    r = run({"get", "Static", "svc"});
    EXPECT_EQ(r.out, "bin\n") << way << r.err;
    EXPECT_TRUE(contains(r.err, "holds an interrupted edit; the text from before it is read from \"" + copy + "."))
        << way << r.err;
    EXPECT_EQ(run({"set", "Static", "svc", "daemon"}).status, 0) << way;
    EXPECT_EQ(run({"get", "Static", "svc"}).out, "daemon\n") << way;
    EXPECT_EQ(listing(), copy.substr(copy.rfind('/') + 1) + "\nnfs.conf\nother-name\n") << way;
    ASSERT_EQ(remove(copy.c_str()), 0);
  }
}

// Another user who holds the copy's name and makes many more names beginning with it (files of
// theirs, looked at and ignored one by one) does not hide the editor's own copy among them.
TEST_F(Recovery, DecoysBesideTheCopysOwnNameDoNotHideIt) {
  if (std::string why = kitbox::testing::why_nobody_cannot_run(XLATOR_STATIC); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  ASSERT_EQ(link(config.c_str(), second_name.c_str()), 0);
  const std::string copy = copy_name();
  const int decoys = 50;
  ASSERT_EQ(kitbox::testing::as_nobody([&] {
              if (mkdir(copy.c_str(), 0755) != 0) return 1;
              for (int i = 0; i < decoys; ++i) {
                int fd = open((copy + ".decoy" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (fd < 0) return 1;
                close(fd);
              }
              return 0;
            }),
            0);
  kill_in_place_edit();
  run_result r = run({"get", "Static", "svc"});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.out, "daemon\n") << r.err;
  EXPECT_TRUE(contains(r.err, "holds an interrupted edit; the text from before it is read from \"" + copy + "."))
      << r.err;
  r = run({"set", "Static", "svc", "bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "held an interrupted edit")) << r.err;
  std::string expected = original;
  expected.replace(expected.find("svc = daemon"), 12, "svc = bin");
  EXPECT_TRUE(read_file(config) == expected);
  const std::string names = listing();
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), decoys + 3) << names;
}

}  // namespace
