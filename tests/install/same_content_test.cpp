// same_content and read_fully on real descriptors, including ones whose reads fail.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/compare.h"
#include "testing/temp_dir.h"

namespace {

using kitbox::testing::temp_dir;
using kitbox::testing::write_file;

// Checks block-wise comparison and reading against real files in a temporary directory. Each test
// gets its descriptors from open_with, which writes the file, opens it and records the descriptor.
// TearDown closes them all, so a test can pass open_with straight into the call it checks.
class SameContent : public testing::Test {
 protected:
  int open_with(const std::string &name, const std::string &contents, int flags = O_RDONLY) {
    write_file(dir / name, contents);
    int fd = open((dir / name).c_str(), flags);
    EXPECT_GE(fd, 0);
    opened.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : opened) close(fd);
  }
  temp_dir dir;
  std::vector<int> opened;
};

TEST_F(SameContent, ComparesWholeContentsAcrossBlocks) {
  const std::string big(3 * compare_block_size + 17, 'q');
  std::string late_difference = big;
  // The changed byte is the sixth of the third block, so a comparison that stopped after one or
  // two equal blocks would wrongly report the same.
  late_difference[2 * compare_block_size + 5] = 'r';
  struct comparison {
    std::string a, b;
    bool same;
  };
  for (const comparison &c : {comparison{"", "", true}, comparison{"abc", "abc", true},
                              comparison{big, big, true}, comparison{big, late_difference, false},
                              comparison{"abc", "abd", false}, comparison{"abc", "abcd", false},
                              comparison{big, big + "x", false}, comparison{big + "x", big, false}})
    EXPECT_EQ(same_content(open_with("a", c.a), open_with("b", c.b)),
              c.same ? content_comparison::same : content_comparison::different)
        << c.a.size() << " / " << c.b.size();
}

// A file that cannot be read must not pass for one that has ended, nor for one that differs:
// the caller learns which side failed.
TEST_F(SameContent, FailingReadsAreErrorsOfTheirSide) {
  // Both files are empty, so taking the failed read for an end of file would give "same".
  EXPECT_EQ(same_content(open_with("w", "", O_WRONLY), open_with("e", "")), content_comparison::error_in_a);
  EXPECT_EQ(same_content(open_with("d", "data"), open_with("w2", "data", O_WRONLY)),
            content_comparison::error_in_b);
  // Reading a write-only descriptor fails with EBADF, and the comparison must leave that errno for
  // its caller.
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SameContent, ReadFullyFillsTheBlockOrStopsAtTheEnd) {
  static char buffer[compare_block_size];
  int fd = open_with("f", std::string(compare_block_size + 10, 'z'));
  EXPECT_EQ(read_fully(fd, buffer), compare_block_size);
  // The offset carries over from the first call, leaving 10 bytes; errno 0 tells this short count
  // from a failure.
  EXPECT_EQ(read_fully(fd, buffer), 10u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(read_fully(fd, buffer), 0u);
}

}  // namespace
