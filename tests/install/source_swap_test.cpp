// A file replaced between its examination and its open. A source is then skipped: what was
// examined decided how to copy it, and the file now under its name is another one, perhaps a
// FIFO that no one writes or a file its owner chose to put there. The comparison of -C neither
// waits on a FIFO nor follows a link that took the place of either file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/install_runner.h"

namespace {

using namespace install_test;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

struct swap_case {
  const char *title;
  bool fifo;             // a FIFO takes the source's name, else another regular file
  bool destination_old;  // the destination exists beforehand
};

const swap_case swap_cases[] = {
    {"a regular file onto a new destination", false, false},
    {"a regular file onto an existing destination", false, true},
    {"a FIFO onto a new destination", true, false},
    {"a FIFO onto an existing destination", true, true},
};

TEST(SourceSwap, SourceReplacedBeforeItsOpenIsSkipped) {
  for (const swap_case &c : swap_cases) {
    SCOPED_TRACE(c.title);
    temp_dir dir;
    write_file(dir / "src", "examined\n", 0644);
    if (c.fifo)
      ASSERT_EQ(mkfifo((dir / "src.swap").c_str(), 0644), 0);
    else
      write_file(dir / "src.swap", "swapped in\n", 0644);
    ino_t old_inode = 0;
    if (c.destination_old) {
      write_file(dir / "dst", "old\n", 0644);
      old_inode = status_of(dir / "dst").st_ino;
    }
    run_options options = with_fault_preload({"KITBOX_FAULT_SWAP_SOURCE=" + (dir / "src")});
    // A FIFO opened to be read would wait for a writer that never comes.
    options.timeout_seconds = 20;
    run_result result = run_install({"-m", "644", "src", "dst"}, dir.path(), options);
    EXPECT_EQ(result.signal, 0) << "the open of the swapped source blocked";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(prefix) + "skipping file 'src', as it was replaced while being copied\n");
    EXPECT_FALSE(exists(dir / "src.swap")) << "the source was not swapped";
    if (c.destination_old) {
      EXPECT_EQ(status_of(dir / "dst").st_ino, old_inode);
      EXPECT_EQ(read_file(dir / "dst"), "old\n");
    } else {
      EXPECT_FALSE(exists(dir / "dst"));
    }
    // Nothing but the source and, where there was one, the old destination.
    EXPECT_EQ(names_under(dir.path()).size(), c.destination_old ? 2u : 1u);
  }
}

struct compare_swap_case {
  const char *title;
  const char *swapped;  // the name replaced just before -C opens it
  bool link;            // by a symbolic link to a FIFO elsewhere, else by a FIFO
  mode_t type;          // of the destination afterwards
};

const compare_swap_case compare_swap_cases[] = {
    {"the destination by a FIFO", "dst", false, S_IFREG},
    {"the destination by a link to a FIFO", "dst", true, S_IFREG},
    // Read as at its end at once, which ends the comparison of files of one size.
    {"the source by a FIFO", "src", false, S_IFREG},
};

TEST(SourceSwap, ComparisonNeitherWaitsOnAFifoNorFollowsALink) {
  for (const compare_swap_case &c : compare_swap_cases) {
    SCOPED_TRACE(c.title);
    temp_dir dir;
    write_file(dir / "src", "same\n", 0644);
    write_file(dir / "dst", "same\n", 0755);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::string swap = dir / (std::string(c.swapped) + ".swap");
    if (c.link)
      ASSERT_EQ(symlink((dir / "fifo").c_str(), swap.c_str()), 0);
    else
      ASSERT_EQ(mkfifo(swap.c_str(), 0644), 0);
    run_options options = with_fault_preload({"KITBOX_FAULT_SWAP_SOURCE=" + (dir / c.swapped)});
    options.timeout_seconds = 20;
    run_result result = run_install({"-C", "src", "dst"}, dir.path(), options);
    EXPECT_EQ(result.signal, 0) << "the comparison waited on a FIFO";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(exists(swap)) << "nothing was swapped";
    struct stat installed = status_of(dir / "dst");
    EXPECT_EQ(installed.st_mode & S_IFMT, c.type);
    EXPECT_EQ(installed.st_mode & 07777, 0755u);
    // Not read when it is still a FIFO, which would wait.
    if (c.type == S_IFREG && S_ISREG(installed.st_mode)) {
      EXPECT_EQ(read_file(dir / "dst"), "same\n");
    }
    EXPECT_TRUE(S_ISFIFO(status_of(dir / "fifo").st_mode));
  }
}

}  // namespace
