// xlator-static reading configurations that include other files: deep chains in a small stack,
// files that include one another many times over, the lock of an included file, the line numbers
// of messages after continued lines, and output that cannot be written.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/process.h"

using kitbox::testing::read_file;
using kitbox::testing::run_options;
using kitbox::testing::run_program;
using kitbox::testing::run_result;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

namespace {

// Runs xlator-static with the calling environment under a stack limit of kib KiB.
run_result run_in_stack(int kib, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"sh", "-c", "ulimit -s " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                   XLATOR_STATIC};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

class ToolIncludes : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string file(const std::string &prefix, int i) const {
    return dir / (prefix + std::to_string(i) + ".conf");
  }
};

// A chain of files, each setting one tag and including the next, is read to its end however long it
// is, in a 32 KiB stack: the reader does not go one call level deeper per include.
TEST_F(ToolIncludes, LongChainsLoadInASmallStack) {
  run_result start = run_in_stack(32, {"--version"});
  if (start.status != 0)
    GTEST_SKIP() << "this build of xlator-static cannot start in a 32 KiB stack (sanitizers): " << start.err;
  for (int files : {32, 2000}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    for (int i = 0; i < files; ++i)
      write_file(file("chain", i),
                 std::string(i == 0 ? "[s]\n" : "") + "t" + std::to_string(i) + " = " + std::to_string(i) +
                     "\n" + (i + 1 < files ? "include = chain" + std::to_string(i + 1) + ".conf\n" : ""));
    for (int tag : {0, files / 2, files - 1}) {
      run_result r = run_in_stack(32, {"-c", file("chain", 0), "get", "s", "t" + std::to_string(tag)});
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, std::to_string(tag) + "\n");
      EXPECT_EQ(r.err, "");
    }
    run_result r = run_in_stack(32, {"-c", file("chain", 0), "dump"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), files + 1);
    unlink(file("chain", files - 1).c_str());
  }
}

// L + 1 files, each including the next one twice, would take 2^(L+1) reads to expand in full. A load
// reads a bounded number of files and bytes through includes and then says, once, where it stopped;
// the first path down the graph is read completely, so every file has been seen. A set in such a file
// is checked by the same rules and completes too.
TEST_F(ToolIncludes, FilesIncludingEachOtherTwiceStopAtTheBudget) {
  struct graph {
    const char *name;
    int levels;
    size_t padding;     // bytes of comment in every file
    const char *limit;  // the one reached
  };
  const graph graphs[] = {
      {"Files", 30, 0, "4096 files"}, {"Bytes", 12, 1 << 20, "64 MiB"},  // long before the number of files
  };
  for (const graph &g : graphs) {
    SCOPED_TRACE(g.name);
    std::string prefix = std::string("g") + g.name;
    std::string comment = "#" + std::string(g.padding, 'x') + "\n";
    for (int k = 0; k <= g.levels; ++k) {
      std::string next = "include = " + prefix + std::to_string(k + 1) + ".conf\n";
      write_file(file(prefix, k), (k == 0 ? "[s]\n" : "") + comment + "t" + std::to_string(k) + " = " +
                                      std::to_string(k) + "\n" + (k < g.levels ? next + next : ""));
    }
    // Once, at an include line of some file, naming the file it includes.
    auto said_where_it_stopped = [&](const std::string &err) {
      std::regex line("xlator-static: config error at " + dir.path() + "/" + prefix +
                      "([0-9]+)\\.conf:[0-9]+: the includes of this load reach " + g.limit + ", \"" +
                      dir.path() + "/" + prefix + "([0-9]+)\\.conf\" and every later include not read\n");
      std::smatch m;
      return std::regex_match(err, m, line) && std::stoi(m[2]) == std::stoi(m[1]) + 1;
    };
    run_options options;
    options.timeout_seconds = 30;
    std::string main = file(prefix, 0);
    std::string last = "t" + std::to_string(g.levels);
    run_result r = run_program({XLATOR_STATIC, "-c", main, "get", "s", last}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(g.levels) + "\n");
    EXPECT_TRUE(said_where_it_stopped(r.err)) << r.err;
    r = run_program({XLATOR_STATIC, "-c", main, "set", "s", "added", "yes"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program({XLATOR_STATIC, "-c", main, "get", "s", "added"}, options);
    EXPECT_EQ(r.out, "yes\n");
    EXPECT_TRUE(said_where_it_stopped(r.err)) << r.err;
  }
}

// An include longer than what is left of the load's bytes is refused by its size, before it is read:
// a sparse file of 1 TiB, more than the memory of any machine that runs this, costs neither the
// memory nor the time of reading it.
TEST_F(ToolIncludes, IncludeBeyondTheByteBudgetIsNotRead) {
  std::string main = dir / "main.conf", large = dir / "large.conf";
  write_file(main, "[s]\ninclude = large.conf\nt = 1\n");
  int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 40), 0) << strerror(errno);
  close(fd);
  run_result r = run_program({XLATOR_STATIC, "-c", main, "get", "s", "t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "xlator-static: config error at " + main + ":2: the includes of this load reach 64 MiB, \"" +
                       large + "\" and every later include not read\n");
}

// Whether /proc/locks shows a flock on the file with this inode: a request still waiting for it
// (waiting), or one held for writing.
bool lock_seen(ino_t inode, bool waiting) {
  std::ifstream locks("/proc/locks");
  std::string line;
  std::regex wanted(std::string("^[0-9]+: ") + (waiting ? "-> FLOCK .*" : "FLOCK +ADVISORY +WRITE .*") + ":" +
                    std::to_string(inode) + " .*");
  while (std::getline(locks, line))
    if (std::regex_match(line, wanted)) return true;
  return false;
}

// While another process holds an included file's lock exclusively (an editor of that file, played
// here by the test), a reader waits for it and then reads the file as the editor left it, rather
// than going on without it; an editor of the including file, which must read it too to check its
// edit, waits for a while as well rather than refusing the edit at once.
TEST_F(ToolIncludes, IncludedFileLockedByAnEditorIsWaitedFor) {
  std::string main = dir / "main.conf", included = dir / "inc.conf";
  struct lock_case {
    const char *name;
    std::vector<std::string> command;
    const char *out;
  };
  const lock_case cases[] = {
      {"Reader", {"get", "s", "t"}, "new\n"},
      {"Editor", {"set", "s", "u", "v"}, ""},
  };
  for (const lock_case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(main, "[s]\ninclude = inc.conf\n");
    write_file(included, "t = old\n");
    struct stat main_info {};
    ASSERT_EQ(stat(main.c_str(), &main_info), 0);
    int held = open(included.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << strerror(errno);
    struct stat info {};
    ASSERT_EQ(fstat(held, &info), 0);
    std::atomic<bool> finished{false};
    run_result r;
    std::vector<std::string> argv = {XLATOR_STATIC, "-c", main};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    std::thread run([&] {
      r = run_program(argv);
      finished = true;
    });
    // A reader blocks in its lock request; an editor holds its own file's lock while it checks the
    // edit and asks for the include's lock again and again, which it is given some time to do.
    bool waited = false;
    for (int i = 0; i < 30000 && !finished; ++i) {
      if (c.command[0] == "get" ? lock_seen(info.st_ino, true) : lock_seen(main_info.st_ino, false)) {
        if (c.command[0] != "get") std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waited = !finished;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The edit of the included file, done under its lock.
    EXPECT_EQ(ftruncate(held, 0), 0);
    EXPECT_EQ(pwrite(held, "t = new\n", 8, 0), 8);
    close(held);
    run.join();
    EXPECT_TRUE(waited) << "it did not wait for the lock: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(read_file(main), "[s]\ninclude = inc.conf\nu = v\n");
}

// Messages name lines as the reader counts them, a line and the lines it continues being one: the
// reader's own warnings, and an edit refused because of a line of the file or of a file it includes.
TEST_F(ToolIncludes, LineNumbersCountContinuedLinesAsOne) {
  struct line_case {
    const char *name;
    const char *main;
    const char *included;  // inc.conf, or null
    std::vector<std::string> command;
    const char *message;  // after "xlator-static: ", with DIR for the directory
  };
  const line_case cases[] = {
      {"ReaderWarning",
       "[s]\na = one \\\n two \\\n three\nnot an assignment\n",
       nullptr,
       {"get", "s", "a"},
       "config error at DIR/main.conf:3: line not empty and not an assignment\n"},
      {"WarningInAnInclude",
       "[s]\nx = 1 \\\n 2\ninclude = inc.conf\n",
       "a = 1 \\\n 2\n[open\n",
       {"get", "s", "x"},
       "config error at DIR/inc.conf:2: non-matched ']', ignoring until next section\n"},
      {"RefusedEdit",
       "[s \"x\"]\na = 1 \\\n  2\n[s]\nb = long \\\n continued \\\n more\nt = 5\n",
       nullptr,
       {"set", "-s", "x", "s", "t", "v"},
       "conf_write: t in [s \"x\"] not set: the assignment at DIR/main.conf:5 would hide it\n"},
      {"RefusedByAnInclude",
       "[s]\nb = long \\\n continued\ninclude = inc.conf\n",
       "c = 1 \\\n 2 \\\n 3\nt = 1\n",
       {"unset", "s", "t"},
       "conf_write: t in [s] not removed: the reader would still take \"1\" from DIR/inc.conf:2\n"},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string main = dir / "main.conf", included = dir / "inc.conf";
    write_file(main, c.main);
    unlink(included.c_str());
    if (c.included != nullptr) write_file(included, c.included);
    std::vector<std::string> argv = {XLATOR_STATIC, "-c", main};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    run_result r = run_program(argv);
    std::string expected = std::regex_replace(c.message, std::regex("DIR"), dir.path());
    if (c.command[0] == "get") {
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_file(main), c.main);
    }
    EXPECT_EQ(r.err, "xlator-static: " + expected);
  }
}

// Output that cannot be written is a failure of the command, named as such.
TEST_F(ToolIncludes, UnwritableOutputIsAWriteError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full: " << strerror(errno);
  std::string main = dir / "main.conf";
  write_file(main, "[s]\nt = v\n");
  for (const char *command : {"get", "dump"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> argv = {XLATOR_STATIC, "-c", main, command};
    if (std::string(command) == "get") argv.insert(argv.end(), {"s", "t"});
    run_options options;
    options.stdout_path = "/dev/full";
    run_result r = run_program(argv, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xlator-static: write error: No space left on device\n");
  }
}

}  // namespace
