// The destination's name always holds a complete file: while the new one is copied and stripped,
// when the installer is interrupted, when installers race for one name, when another user moves
// a file in during a strip, and when the destination's directory is swapped for a link.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

extern char **environ;

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Starts install with args in cwd, in a process group of its own, with "NAME=VALUE" settings
// added to the environment; its process id.
pid_t start_install(const std::vector<std::string> &args, const std::string &cwd,
                    const std::vector<std::string> &settings = {}) {
  std::vector<std::string> words{INSTALL_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env_words{"LC_ALL=C"};
  env_words.insert(env_words.end(), settings.begin(), settings.end());
  for (char **entry = environ; *entry != nullptr; ++entry) env_words.emplace_back(*entry);
  std::vector<char *> argv, envp;
  for (std::string &word : words) argv.push_back(word.data());
  for (std::string &word : env_words) envp.push_back(word.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(cwd.c_str()) == 0) execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool wait_for(const std::string &path) {
  for (int i = 0; i < 1000 && !exists(path); ++i) usleep(10000);
  return exists(path);
}

// The names directly in dir (not those in its subdirectories).
std::set<std::string> entries_of(const std::string &dir) {
  std::set<std::string> entries;
  for (const std::string &name : names_under(dir))
    if (name.find('/') == std::string::npos) entries.insert(name);
  return entries;
}

class Replacement : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    write_file(dir / "old-content", "old\n", 0644);
    write_file(dir / "src", std::string(65536, 'n'), 0644);
    // Waits, marking the moment it started, then marks the file it was given.
    write_file(dir / "slow-strip",
               "#!/bin/sh\ntouch \"$(dirname \"$0\")/strip-started\"\nsleep \"${STRIP_SECONDS:-0.3}\"\n"
               "printf 'stripped\\n' > \"$1\"\n",
               0755);
  }
  void make_old_destination() {
    unlink((dir / "t/dst").c_str());
    write_file(dir / "t/dst", "old\n", 0644);
  }
  temp_dir dir;
};

// A poller that opens the name again and again during the installation sees the old file or
// the new one, each whole and with its own mode; never no file, an unfinished one or a 0600 one.
TEST_F(Replacement, TheNameNeverShowsAMissingOrUnfinishedFile) {
  const std::string new_content(65536, 'n');
  const struct {
    const char *label;
    std::vector<std::string> args;
    std::vector<std::string> settings;
    std::string final_content;
  } cases[] = {
      {"a slow copy", {"-m", "0751", "src", "t/dst"}, {"KITBOX_FAULT_SLOW_COPY=300"}, new_content},
      {"a slow copy with a backup",
       {"-b", "-m", "0751", "src", "t/dst"},
       {"KITBOX_FAULT_SLOW_COPY=300"},
       new_content},
      {"a slow strip",
       {"-s", "--strip-program=" + dir / "slow-strip", "-m", "0751", "src", "t/dst"},
       {},
       "stripped\n"},
  };
  for (const auto &c : cases) {
    make_old_destination();
    run_options options = with_fault_preload(c.settings);
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    int observations = 0;
    std::thread poller([&] {
      while (!done) {
        int fd = open((dir / "t/dst").c_str(), O_RDONLY);
        if (fd < 0) {
          seen.push_back("no file");
          continue;
        }
        struct stat status;
        fstat(fd, &status);
        std::string content(status.st_size, '\0');
        ssize_t got = pread(fd, content.data(), content.size(), 0);
        close(fd);
        mode_t mode = status.st_mode & 07777;
        bool old_file = content == "old\n" && mode == 0644;
        bool new_file = content == c.final_content && mode == 0751;
        if (got != status.st_size || !(old_file || new_file))
          seen.push_back("a file of mode 0" + std::to_string(mode) + " and " + std::to_string(got) +
                         " bytes");
        ++observations;
      }
    });
    run_result result = run_install(c.args, dir.path(), options);
    done = true;
    poller.join();
    EXPECT_EQ(result.status, 0) << c.label << ": " << result.err;
    EXPECT_GT(observations, 10) << c.label;
    EXPECT_TRUE(seen.empty()) << c.label << ": the name held " << seen.front() << " (" << seen.size()
                              << " times)";
    EXPECT_TRUE(read_file(dir / "t/dst") == c.final_content) << c.label;
  }
}

// Each interrupting signal during a slow strip leaves the old destination, with backups too, and
// no other name; SIGKILL, which nothing can catch, at most the one staging name.
TEST_F(Replacement, SignalsDuringAStripLeaveTheOldFile) {
  for (const std::vector<std::string> &backup :
       std::vector<std::vector<std::string>>{{}, {"-b"}, {"--backup=numbered"}}) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      std::string label = std::string(strsignal(signal_number)) + (backup.empty() ? "" : " " + backup[0]);
      make_old_destination();
      ino_t old_inode = status_of(dir / "t/dst").st_ino;
      unlink((dir / "strip-started").c_str());
      std::vector<std::string> args = backup;
      args.insert(args.end(), {"-s", "--strip-program=" + dir / "slow-strip", "-m", "0751", "src", "t/dst"});
      pid_t pid = start_install(args, dir.path(), {"STRIP_SECONDS=5"});
      ASSERT_TRUE(wait_for(dir / "strip-started")) << label;
      kill(pid, signal_number);
      int status = wait_status(pid);
      // The strip program is no concern of the test's once its installer ended.
      killpg(pid, SIGKILL);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << label << ": status " << status;
      EXPECT_TRUE(read_file(dir / "t/dst") == "old\n") << label;
      EXPECT_EQ(status_of(dir / "t/dst").st_ino, old_inode) << label;
      EXPECT_EQ(permissions_of(dir / "t/dst"), 0644u) << label;
      std::set<std::string> left = entries_of(dir / "t");
      left.erase("dst");
      if (signal_number == SIGKILL) {
        EXPECT_LE(left.size(), 1u) << label;
        for (const std::string &name : left) {
          EXPECT_EQ(name.rfind(".install-", 0), 0u) << label << ": " << name;
          kitbox::testing::remove_tree(dir / ("t/" + name));
        }
      } else {
        EXPECT_TRUE(left.empty()) << label << ": " << *left.begin();
      }
    }
  }
}

// Installers racing for one name each put a complete file of the requested mode there, and
// none of them fails.
TEST_F(Replacement, RacingInstallersLeaveOneCompleteFile) {
  write_file(dir / "src", std::string(262144, 'r'), 0644);
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> installers;
    for (int i = 0; i < 16; ++i)
      installers.push_back(start_install({"-m", "0751", "src", "t/dst"}, dir.path()));
    int failed = 0;
    for (pid_t pid : installers) {
      int status = wait_status(pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "round " << round;
    EXPECT_EQ(permissions_of(dir / "t/dst"), 0751u) << "round " << round;
    EXPECT_TRUE(read_file(dir / "t/dst") == std::string(262144, 'r')) << "round " << round;
    EXPECT_EQ(entries_of(dir / "t"), std::set<std::string>{"dst"}) << "round " << round;
    if (HasFailure()) break;
  }
}

// In a directory that uid 65534 may write, that user moves a root-owned file over the one the
// strip program was given. The file it moved must never become set-user-ID root: the strip
// works inside a private directory, so the move fails, and the installer's own file arrives.
TEST_F(Replacement, AFileMovedInDuringTheStripNeverBecomesSetId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to act as uid 65534";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "w").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "w").c_str(), 0777), 0);
  write_file(dir / "w/rootfile", "root's own\n", 0644);
  ino_t root_inode = status_of(dir / "w/rootfile").st_ino;
  write_file(dir / "moving-strip",
             "#!/bin/sh\n/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
             "mv -f \"$(dirname \"$0\")/w/rootfile\" \"$1\" 2>/dev/null\nexit 0\n",
             0755);
  run_result result = run_install(
      {"-s", "--strip-program=" + dir / "moving-strip", "-m", "4755", "-o", "root", "src", "w/dst"},
      dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  for (const std::string &name : names_under(dir / "w")) {
    struct stat status = status_of(dir / ("w/" + name));
    if (status.st_ino == root_inode) {
      EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
    }
  }
  EXPECT_TRUE(read_file(dir / "w/dst") == std::string(65536, 'n')) << "not the installer's own file";
  EXPECT_EQ(permissions_of(dir / "w/dst"), 04755u);
  EXPECT_EQ(read_file(dir / "w/rootfile"), "root's own\n");
}

// The file-to-file form opens the destination's directory once: swapped for a link while the
// strip program runs, it still receives the new file, and nothing reaches the link's target.
TEST_F(Replacement, TheDirectorySwappedForALinkIsNotFollowed) {
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  write_file(dir / "swapping-strip",
             "#!/bin/sh\ncd \"$(dirname \"$0\")\" && mv t t.real && ln -s elsewhere t\n", 0755);
  for (const std::vector<std::string> &backup : std::vector<std::vector<std::string>>{{}, {"-b"}}) {
    std::string label = backup.empty() ? "no backup" : backup[0];
    kitbox::testing::remove_tree(dir / "t.real");
    if (unlink((dir / "t").c_str()) != 0) kitbox::testing::remove_tree(dir / "t");
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    make_old_destination();
    std::vector<std::string> args = backup;
    args.insert(args.end(),
                {"-s", "--strip-program=" + dir / "swapping-strip", "-m", "4755", "src", "t/dst"});
    run_result result = run_install(args, dir.path());
    EXPECT_EQ(result.status, 0) << label << ": " << result.err;
    EXPECT_EQ(names_under(dir / "elsewhere"), std::set<std::string>{}) << label;
    EXPECT_TRUE(read_file(dir / "t.real/dst") == std::string(65536, 'n')) << label;
    EXPECT_EQ(permissions_of(dir / "t.real/dst"), 04755u) << label;
    std::set<std::string> expected{"dst"};
    if (!backup.empty()) expected.insert("dst~");
    EXPECT_EQ(entries_of(dir / "t.real"), expected) << label;
  }
}

// A new file is linked into place by its descriptor where the kernel lets this process, else
// through its /proc entry: either way the files arrive whole, and nothing else is left.
TEST_F(Replacement, NewFilesArriveWhereTheDescriptorCannotBeLinked) {
  write_file(dir / "other", "other\n", 0644);
  for (bool refused : {false, true}) {
    std::string label = refused ? "descriptor link refused" : "descriptor link allowed";
    kitbox::testing::remove_tree(dir / "t");
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    run_options options = refused ? with_fault_preload({"KITBOX_FAULT_NO_DESCRIPTOR_LINK=1"}) : run_options{};
    run_result result = run_install({"-m", "0640", "-t", "t", "src", "other"}, dir.path(), options);
    ASSERT_EQ(result.status, 0) << label << ": " << result.err;
    EXPECT_EQ(result.err, "") << label;
    EXPECT_EQ(entries_of(dir / "t"), (std::set<std::string>{"other", "src"})) << label;
    EXPECT_TRUE(read_file(dir / "t/src") == std::string(65536, 'n')) << label;
    EXPECT_EQ(read_file(dir / "t/other"), "other\n") << label;
    EXPECT_EQ(permissions_of(dir / "t/src"), 0640u) << label;
  }
}

}  // namespace
