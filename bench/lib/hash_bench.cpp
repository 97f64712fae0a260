// Cost of the hash table as the installer uses it: a set of (name, inode, device) records that
// grows from 79 buckets, looked up once per file; and churn through removals and insertions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kitbox/hash.h"

namespace {

struct record {
  std::string name;
  std::uint64_t inode, device;
};

std::size_t record_hash(const void *entry, std::size_t bucket_count) {
  auto *r = static_cast<const record *>(entry);
  return (hash_file_name(r->name.c_str(), bucket_count) ^ r->inode) % bucket_count;
}

bool record_equal(const void *a, const void *b) {
  auto *x = static_cast<const record *>(a);
  auto *y = static_cast<const record *>(b);
  return x->inode == y->inode && x->device == y->device && x->name == y->name;
}

std::vector<record> records(std::size_t count) {
  std::vector<record> v;
  v.reserve(count);
  for (std::size_t i = 0; i < count; i++)
    v.push_back({"file-" + std::to_string(i) + ".o", 1000003 * i + 17, 2049});
  return v;
}

// Per entry: one lookup (has it been created?) and one insertion, from a fresh table of 79
// buckets (growing) or of the final size (the same work without any resize).
void insert_and_look_up(benchmark::State &state, bool presized) {
  const auto entries = records(static_cast<std::size_t>(state.range(0)));
  double load = 0;
  for (auto _ : state) {
    hash_table *table = hash_table_create(presized ? entries.size() : 61, record_hash, record_equal, nullptr);
    for (const record &r : entries) {
      benchmark::DoNotOptimize(hash_table_lookup(table, &r));
      if (!hash_table_insert(table, &r)) state.SkipWithError("out of memory");
    }
    load = static_cast<double>(hash_table_buckets_in_use(table)) / hash_table_bucket_count(table);
    hash_table_free(table);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
  state.counters["load"] = load;
}

// Removing and inserting again in a table of stable size: overflow cells come from the spare list.
void churn(benchmark::State &state) {
  const auto entries = records(static_cast<std::size_t>(state.range(0)));
  hash_table *table = hash_table_create(61, record_hash, record_equal, nullptr);
  for (const record &r : entries) hash_table_insert(table, &r);
  std::size_t i = 0;
  for (auto _ : state) {
    const record &r = entries[i++ % entries.size()];
    benchmark::DoNotOptimize(hash_table_remove(table, &r));
    benchmark::DoNotOptimize(hash_table_insert(table, &r));
  }
  hash_table_free(table);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void growing(benchmark::State &state) { insert_and_look_up(state, false); }
void presized(benchmark::State &state) { insert_and_look_up(state, true); }

BENCHMARK(growing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(presized)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(churn)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
