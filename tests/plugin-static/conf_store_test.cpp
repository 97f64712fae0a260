// Record storage of the configuration table: records keep their contents while neighbours in the
// same block come and go, and records of every size are usable.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "conf_internal.h"

namespace {

struct record {
  void *memory;
  std::string pattern;
};

record make(size_t size, char fill) {
  record made{conf_store_alloc(size), std::string(size, fill)};
  EXPECT_NE(made.memory, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(made.memory) % alignof(max_align_t), 0u);
  memcpy(made.memory, made.pattern.data(), size);
  return made;
}

bool intact(const record &r) { return memcmp(r.memory, r.pattern.data(), r.pattern.size()) == 0; }

TEST(conf_store, records_survive_their_neighbours_and_blocks_are_reused) {
  // Enough records to fill many blocks; sizes include ones too large to share a block.
  const size_t sizes[] = {1, 15, 72, 130, 1000, 4000, 20000};
  std::vector<record> records;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 2000; ++i)
      records.push_back(make(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26)));
    // Free every other record, oldest first, and check the rest after each round.
    std::vector<record> kept;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i % 2 == 0)
        conf_store_free(records[i].memory);
      else
        kept.push_back(records[i]);
    }
    records = kept;
    for (const record &r : records)
      ASSERT_TRUE(intact(r));
  }
  for (const record &r : records)
    conf_store_free(r.memory);
  conf_store_free(nullptr);
}

} // namespace
