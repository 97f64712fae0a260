// A chained hash table of caller-owned entries: prime bucket counts, caller-supplied hash,
// equality and release functions, growth by a fixed policy and recycled overflow cells.
#pragma once

#include <cstddef>

struct growth_policy {
  float shrink_threshold;
  float shrink_factor;
  float growth_threshold;
  float growth_factor;
  bool factors_are_bucket_counts;
};

// shrink 0.0 / 1.0, grow above 0.8 by 1.414.
extern const growth_policy default_growth_policy;

// Must return an index below bucket_count.
using hash_hasher = std::size_t (*)(const void *entry, std::size_t bucket_count);
using hash_equal = bool (*)(const void *entry1, const void *entry2);
using hash_release = void (*)(void *entry);

struct hash_table;

// Null when memory ran out (errno ENOMEM also when the size computation overflows).
hash_table *hash_table_create(std::size_t capacity_hint, hash_hasher hasher, hash_equal equal,
                              hash_release release);

// Frees the table and its cells; the entries stay with their owner.
void hash_table_free(hash_table *table);

// The stored entry equal to `entry` (nothing inserted), or `entry` after inserting it, or null
// when memory ran out (table unchanged). A null entry aborts the process.
void *hash_table_insert(hash_table *table, const void *entry);

// The stored entry equal to `probe`, now removed (the caller frees it), or null.
void *hash_table_remove(hash_table *table, const void *probe);

// The stored entry equal to `probe`, or null; the table is not changed.
void *hash_table_lookup(const hash_table *table, const void *probe);

// Replaces the default policy; the table keeps the pointer, so the policy must outlive it.
// An invalid policy is replaced by the default one when it is next needed.
void hash_table_set_policy(hash_table *table, const growth_policy *policy);

std::size_t hash_table_bucket_count(const hash_table *table);
std::size_t hash_table_buckets_in_use(const hash_table *table);
std::size_t hash_table_entry_count(const hash_table *table);
hash_release hash_table_release_function(const hash_table *table);

// Byte-wise hash of a name for tables keyed by file names: h = rotl9(h) + (signed char) byte,
// reduced modulo bucket_count.
std::size_t hash_file_name(const char *name, std::size_t bucket_count);
