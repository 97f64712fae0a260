// Hash table: bucket sizing, growth, removal with cell reuse, the undo of a resize that runs out
// of memory half-way, and the name hash.
#include "kitbox/hash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The test links with --wrap=malloc and --wrap=calloc: an armed countdown makes one allocation
// of the table code fail.
namespace {
int mallocs_until_failure = -1;  // -1: never fail
int callocs_until_failure = -1;
int malloc_calls = 0;

bool should_fail(int &countdown) {
  if (countdown < 0) return false;
  return countdown-- == 0;
}
}  // namespace

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__wrap_malloc(std::size_t size) {
  malloc_calls++;
  if (should_fail(mallocs_until_failure)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}
void *__wrap_calloc(std::size_t count, std::size_t size) {
  if (should_fail(callocs_until_failure)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(count, size);
}
}

namespace {

std::size_t hash_value(const void *entry, std::size_t bucket_count) {
  return *static_cast<const std::uint64_t *>(entry) % bucket_count;
}

int equal_calls = 0;
bool equal_values(const void *a, const void *b) {
  equal_calls++;
  return *static_cast<const std::uint64_t *>(a) == *static_cast<const std::uint64_t *>(b);
}

class HashTable : public ::testing::Test {
 protected:
  void SetUp() override {
    mallocs_until_failure = callocs_until_failure = -1;
    table = hash_table_create(61, hash_value, equal_values, nullptr);
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override {
    mallocs_until_failure = callocs_until_failure = -1;
    if (table) hash_table_free(table);
  }

  void insert_all(std::vector<std::uint64_t> &items) {
    for (auto &item : items) ASSERT_EQ(hash_table_insert(table, &item), &item) << item;
  }
  void expect_all_present(std::vector<std::uint64_t> &items) {
    for (auto &item : items) {
      std::uint64_t probe = item;
      EXPECT_EQ(hash_table_lookup(table, &probe), &item) << item;
    }
  }

  hash_table *table = nullptr;
};

// Values 0..count-1: one per bucket while count stays below the bucket count.
std::vector<std::uint64_t> sequence(std::uint64_t count) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < count; i++) v.push_back(i);
  return v;
}

TEST(HashTableSizing, BucketCountIsTheNextPrimeAboveHintOverThreshold) {
  struct {
    std::size_t hint;
    std::size_t buckets;
  } cases[] = {{61, 79}, {103, 131}, {0, 11}, {1, 11}, {10, 13}, {100, 127}, {1000, 1259}};
  for (auto c : cases) {
    hash_table *t = hash_table_create(c.hint, hash_value, equal_values, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hash_table_bucket_count(t), c.buckets) << "hint " << c.hint;
    EXPECT_EQ(hash_table_entry_count(t), 0u);
    EXPECT_EQ(hash_table_buckets_in_use(t), 0u);
    hash_table_free(t);
  }
}

TEST(HashTableSizing, OversizedHintsFailWithEnomem) {
  for (std::size_t hint : {SIZE_MAX, std::size_t{1} << 60}) {
    errno = 0;
    EXPECT_EQ(hash_table_create(hint, hash_value, equal_values, nullptr), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(HashTableSizing, FailedAllocationsGiveNull) {
  mallocs_until_failure = 0;
  EXPECT_EQ(hash_table_create(61, hash_value, equal_values, nullptr), nullptr);
  mallocs_until_failure = -1;
  callocs_until_failure = 0;
  EXPECT_EQ(hash_table_create(61, hash_value, equal_values, nullptr), nullptr);
  callocs_until_failure = -1;
}

TEST_F(HashTable, GrowsOnlyWhenMoreThanFourFifthsOfTheBucketsAreInUse) {
  ASSERT_EQ(hash_table_bucket_count(table), 79u);
  auto items = sequence(64);
  // 63 buckets in use are not above 0.8 * 79 = 63.2: the 64th insertion does not grow.
  insert_all(items);
  EXPECT_EQ(hash_table_bucket_count(table), 79u);
  EXPECT_EQ(hash_table_buckets_in_use(table), 64u);

  // 64 are: 79 * 1.414 * 0.8 = 89.36 -> 89, / 0.8 = 111.25 -> 111 = 3 * 37 -> 113.
  std::uint64_t next = 64;
  EXPECT_EQ(hash_table_insert(table, &next), &next);
  EXPECT_EQ(hash_table_bucket_count(table), 113u);
  EXPECT_EQ(hash_table_entry_count(table), 65u);
  EXPECT_EQ(hash_table_buckets_in_use(table), 65u);
  expect_all_present(items);
  EXPECT_EQ(hash_table_lookup(table, &next), &next);
}

TEST_F(HashTable, EqualEntryIsReturnedInsteadOfInserted) {
  std::uint64_t stored = 7, duplicate = 7;
  ASSERT_EQ(hash_table_insert(table, &stored), &stored);
  EXPECT_EQ(hash_table_insert(table, &duplicate), &stored);
  EXPECT_EQ(hash_table_entry_count(table), 1u);
  EXPECT_EQ(hash_table_buckets_in_use(table), 1u);
}

TEST_F(HashTable, SamePointerIsFoundWithoutTheEqualityFunction) {
  std::uint64_t head = 3, second = 3 + 79;
  ASSERT_EQ(hash_table_insert(table, &head), &head);
  ASSERT_EQ(hash_table_insert(table, &second), &second);
  equal_calls = 0;
  EXPECT_EQ(hash_table_insert(table, &head), &head);
  EXPECT_EQ(equal_calls, 0);
  EXPECT_EQ(hash_table_entry_count(table), 2u);
}

TEST_F(HashTable, NullEntryAndOutOfRangeHashAbort) {
  EXPECT_DEATH(hash_table_insert(table, nullptr), "");
  hash_table *broken = hash_table_create(
      61, [](const void *, std::size_t n) { return n; }, equal_values, nullptr);
  ASSERT_NE(broken, nullptr);
  std::uint64_t v = 1;
  EXPECT_DEATH(hash_table_insert(broken, &v), "");
  hash_table_free(broken);
}

TEST_F(HashTable, RemovalTable) {
  // Three entries in bucket 5 (head, then two overflow cells), one alone in bucket 6.
  std::vector<std::uint64_t> items = {5, 5 + 79, 5 + 2 * 79, 6};
  insert_all(items);
  ASSERT_EQ(hash_table_buckets_in_use(table), 2u);

  struct step {
    std::uint64_t value;
    bool present;
    std::size_t entries_after, buckets_after;
  } steps[] = {
      {5, true, 3, 2},           // head with successors: the successor moves into the head
      {5, false, 3, 2},          // already gone
      {5 + 2 * 79, true, 2, 2},  // an overflow cell
      {6, true, 1, 1},           // the only entry of its bucket frees the bucket
      {5 + 79, true, 0, 0},     {1000, false, 0, 0},
  };
  for (auto s : steps) {
    std::uint64_t probe = s.value;
    void *removed = hash_table_remove(table, &probe);
    if (s.present) {
      ASSERT_NE(removed, nullptr) << s.value;
      EXPECT_EQ(*static_cast<std::uint64_t *>(removed), s.value);
      EXPECT_EQ(hash_table_lookup(table, &probe), nullptr);
    } else {
      EXPECT_EQ(removed, nullptr) << s.value;
    }
    EXPECT_EQ(hash_table_entry_count(table), s.entries_after) << s.value;
    EXPECT_EQ(hash_table_buckets_in_use(table), s.buckets_after) << s.value;
  }
}

TEST_F(HashTable, RemovedOverflowCellsAreReusedWithoutAllocating) {
  std::vector<std::uint64_t> items = {9, 9 + 79, 9 + 2 * 79};
  insert_all(items);
  for (auto &item : items) ASSERT_NE(hash_table_remove(table, &item), nullptr);

  malloc_calls = 0;
  insert_all(items);  // one head cell, two overflow cells from the spare list
  EXPECT_EQ(malloc_calls, 0);
  expect_all_present(items);
}

TEST_F(HashTable, DefaultPolicyNeverShrinks) {
  auto items = sequence(200);
  insert_all(items);
  std::size_t grown = hash_table_bucket_count(table);
  ASSERT_GT(grown, 79u);
  for (auto &item : items) ASSERT_EQ(hash_table_remove(table, &item), &item);
  EXPECT_EQ(hash_table_bucket_count(table), grown);
  EXPECT_EQ(hash_table_entry_count(table), 0u);
}

TEST_F(HashTable, ValidPolicyShrinks) {
  static const growth_policy shrinking = {0.3f, 0.5f, 0.8f, 1.414f, false};
  hash_table_set_policy(table, &shrinking);
  auto items = sequence(41);
  insert_all(items);
  ASSERT_EQ(hash_table_bucket_count(table), 79u);
  // Down to 23 buckets in use (< 0.3 * 79 = 23.7): 79 * 0.5 * 0.8 = 31.6 -> 31,
  // / 0.8 = 38.75 -> 38 -> 39 = 3 * 13 -> 41.
  for (std::uint64_t v = 40; v >= 24; v--) {
    ASSERT_NE(hash_table_remove(table, &items[v]), nullptr);
    EXPECT_EQ(hash_table_bucket_count(table), 79u) << v;
  }
  ASSERT_NE(hash_table_remove(table, &items[23]), nullptr);
  EXPECT_EQ(hash_table_bucket_count(table), 41u);
  items.resize(23);
  expect_all_present(items);
}

TEST_F(HashTable, InvalidPolicyIsReplacedByTheDefault) {
  // Growth factor 1.05 is too small to be valid; the policy's own threshold 0.5 asks for a
  // check at 40 buckets in use, after which the default governs.
  static const growth_policy invalid = {0.0f, 1.0f, 0.5f, 1.05f, false};
  hash_table_set_policy(table, &invalid);
  auto items = sequence(64);
  insert_all(items);
  EXPECT_EQ(hash_table_bucket_count(table), 79u);
  std::uint64_t next = 64;
  ASSERT_EQ(hash_table_insert(table, &next), &next);
  EXPECT_EQ(hash_table_bucket_count(table), 113u);
}

TEST_F(HashTable, FactorsThatAreBucketCountsAreNotScaledByTheThreshold) {
  static const growth_policy doubling = {0.0f, 1.0f, 0.8f, 2.0f, true};
  hash_table_set_policy(table, &doubling);
  auto items = sequence(65);
  insert_all(items);
  // 79 * 2 = 158 -> 159 = 3 * 53 -> 161 = 7 * 23 -> 163.
  EXPECT_EQ(hash_table_bucket_count(table), 163u);
  expect_all_present(items);
}

TEST_F(HashTable, GrowthWithoutMemoryForTheNewArrayLeavesTheTableAsItWas) {
  auto items = sequence(64);
  insert_all(items);
  std::uint64_t next = 64;
  callocs_until_failure = 0;
  errno = 0;
  EXPECT_EQ(hash_table_insert(table, &next), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(hash_table_bucket_count(table), 79u);
  EXPECT_EQ(hash_table_entry_count(table), 64u);
  expect_all_present(items);
}

TEST_F(HashTable, ResizeRunningOutOfCellsHalfWayIsUndoneWithoutAllocating) {
  // 64 of 79 buckets in use; bucket 0 holds 0, 158 and 237, which spread to 0, 45 and 11 of
  // 113 buckets and leave two spare cells. 389, 390 and 391 (buckets 73..75) land on 50, 51 and
  // 52: two take the spare cells, the third needs a new cell, which fails. Moving back, 237
  // and 158 need cells in bucket 0 before 389 and 390 give theirs back in buckets 50 and 51;
  // only a first pass that moves the overflow cells alone lets the undo go without allocating.
  std::vector<std::uint64_t> items = {0, 158, 237};
  for (std::uint64_t v = 1; v <= 62; v++)
    if (v != 11 && v != 45) items.push_back(v);
  for (std::uint64_t v : {389, 390, 391}) items.push_back(v);
  insert_all(items);
  ASSERT_EQ(hash_table_buckets_in_use(table), 64u);
  ASSERT_EQ(hash_table_entry_count(table), 66u);

  std::uint64_t next = 70;
  mallocs_until_failure = 0;
  malloc_calls = 0;
  errno = 0;
  EXPECT_EQ(hash_table_insert(table, &next), nullptr);
  EXPECT_EQ(mallocs_until_failure, -1) << "the resize never needed a cell";
  EXPECT_EQ(malloc_calls, 1) << "the undo allocated";
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(hash_table_bucket_count(table), 79u);
  EXPECT_EQ(hash_table_buckets_in_use(table), 64u);
  EXPECT_EQ(hash_table_entry_count(table), 66u);
  expect_all_present(items);
  EXPECT_EQ(hash_table_lookup(table, &next), nullptr);

  // With memory back the same insertion grows the table.
  ASSERT_EQ(hash_table_insert(table, &next), &next);
  EXPECT_EQ(hash_table_bucket_count(table), 113u);
  EXPECT_EQ(hash_table_entry_count(table), 67u);
  expect_all_present(items);
}

TEST(HashFileName, RotatingByteHash) {
  struct {
    const char *name;
    std::size_t bucket_count;
    std::size_t expected;
  } cases[] = {
      {"", 79, 0},
      {"a", 79, 97 % 79},
      {"ab", 79, 71},    // (97 << 9) + 98 = 49762
      {"\xff", 79, 50},  // the byte is signed: h = 2^64 - 1
      {"ab", 1000003, 49762},
  };
  for (auto c : cases) EXPECT_EQ(hash_file_name(c.name, c.bucket_count), c.expected) << c.name;
}

}  // namespace
