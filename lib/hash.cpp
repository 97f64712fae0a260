// Chained hash table with prime bucket counts. Head cells live in one array; overflow cells are
// allocated one by one and recycled through a per-table spare list.
#include "kitbox/hash.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct bucket_cell {
  void *entry;  // null: the cell is empty
  bucket_cell *next;
};

// Cell arrays of this many cells or more would overflow the byte count.
constexpr std::uint64_t max_bucket_count = std::uint64_t{1} << 60;
// (float) SIZE_MAX rounds up to 2^64: any float at or above it does not fit a size_t.
constexpr float size_limit = 18446744073709551616.0f;

}  // namespace

struct hash_table {
  bucket_cell *buckets;
  const bucket_cell *bucket_end;
  std::size_t bucket_count;
  std::size_t buckets_in_use;
  std::size_t entry_count;
  const growth_policy *policy;
  hash_hasher hasher;
  hash_equal equal;
  hash_release release;
  bucket_cell *spare_cells;
};

const growth_policy default_growth_policy = {0.0f, 1.0f, 0.8f, 1.414f, false};

namespace {

// Replaces an invalid policy by the default one; false when it had to.
bool check_policy(hash_table *table) {
  const growth_policy *p = table->policy;
  if (p == &default_growth_policy) return true;
  constexpr float margin = 0.1f;
  if (margin < p->growth_threshold && p->growth_threshold < 1 - margin && 1 + margin < p->growth_factor &&
      0 <= p->shrink_threshold && p->shrink_threshold + margin < p->shrink_factor && p->shrink_factor <= 1 &&
      p->shrink_threshold + margin < p->growth_threshold)
    return true;
  table->policy = &default_growth_policy;
  return false;
}

// 3 itself fails on purpose: bucket counts are never below 11.
bool is_prime(std::uint64_t candidate) {
  std::uint64_t divisor = 3;
  while (divisor * divisor <= candidate) {
    if (candidate % divisor == 0) return false;
    divisor += 2;
  }
  return candidate % divisor != 0;
}

// The smallest prime bucket count for `capacity` entries under the policy, or 0 with ENOMEM.
std::size_t bucket_count_for(std::size_t capacity, const growth_policy *policy) {
  if (!policy->factors_are_bucket_counts) {
    float scaled = static_cast<float>(capacity) / policy->growth_threshold;
    if (scaled >= size_limit) {
      errno = ENOMEM;
      return 0;
    }
    capacity = static_cast<std::size_t>(scaled);
  }
  std::uint64_t candidate = capacity < 10 ? 10 : capacity;
  candidate |= 1;
  // Checked before the search as well, so that absurd sizes fail at once.
  while (candidate < max_bucket_count && !is_prime(candidate)) candidate += 2;
  if (candidate >= max_bucket_count) {
    errno = ENOMEM;
    return 0;
  }
  return candidate;
}

bucket_cell *bucket_of(const hash_table *table, const void *entry) {
  std::size_t index = table->hasher(entry, table->bucket_count);
  if (index >= table->bucket_count) abort();
  return table->buckets + index;
}

bucket_cell *take_cell(hash_table *table) {
  bucket_cell *cell = table->spare_cells;
  if (cell) {
    table->spare_cells = cell->next;
    return cell;
  }
  return static_cast<bucket_cell *>(malloc(sizeof *cell));
}

void give_back_cell(hash_table *table, bucket_cell *cell) {
  cell->entry = nullptr;
  cell->next = table->spare_cells;
  table->spare_cells = cell;
}

// Puts entry into a (spare or new) overflow cell right behind the occupied head cell.
bool link_after_head(hash_table *table, bucket_cell *head, void *entry) {
  bucket_cell *cell = take_cell(table);
  if (!cell) return false;
  cell->entry = entry;
  cell->next = head->next;
  head->next = cell;
  return true;
}

// The capacity a resize aims at: bucket count times factor, and times the growth threshold
// unless the factors are bucket counts themselves.
float scaled_capacity(const hash_table *table, float factor) {
  const growth_policy *p = table->policy;
  return p->factors_are_bucket_counts ? table->bucket_count * factor
                                      : table->bucket_count * factor * p->growth_threshold;
}

bool matches(const hash_table *table, const void *probe, const void *stored) {
  return probe == stored || table->equal(probe, stored);
}

// The stored entry equal to probe (removed from the table when `remove`), or null; *head
// receives the head cell of probe's bucket either way.
void *locate(hash_table *table, const void *probe, bucket_cell **head, bool remove) {
  bucket_cell *bucket = bucket_of(table, probe);
  *head = bucket;
  if (!bucket->entry) return nullptr;

  if (matches(table, probe, bucket->entry)) {
    void *found = bucket->entry;
    if (remove) {
      if (bucket_cell *successor = bucket->next) {
        *bucket = *successor;
        give_back_cell(table, successor);
      } else {
        bucket->entry = nullptr;
      }
    }
    return found;
  }

  for (bucket_cell *cursor = bucket; cursor->next; cursor = cursor->next) {
    if (matches(table, probe, cursor->next->entry)) {
      void *found = cursor->next->entry;
      if (remove) {
        bucket_cell *unlinked = cursor->next;
        cursor->next = unlinked->next;
        give_back_cell(table, unlinked);
      }
      return found;
    }
  }
  return nullptr;
}

// Moves every entry of source into destination. Overflow cells are relinked, never allocated;
// only head entries that land on occupied buckets need a cell, so safe mode (heads stay put)
// cannot fail. False when a cell could not be allocated.
bool move_entries(hash_table *destination, hash_table *source, bool safe) {
  for (bucket_cell *bucket = source->buckets; bucket < source->bucket_end; bucket++) {
    if (!bucket->entry) continue;

    bucket_cell *next;
    for (bucket_cell *cursor = bucket->next; cursor; cursor = next) {
      bucket_cell *target = bucket_of(destination, cursor->entry);
      next = cursor->next;
      if (target->entry) {
        cursor->next = target->next;
        target->next = cursor;
      } else {
        target->entry = cursor->entry;
        destination->buckets_in_use++;
        give_back_cell(destination, cursor);
      }
    }
    bucket->next = nullptr;

    if (safe) continue;

    void *entry = bucket->entry;
    bucket_cell *target = bucket_of(destination, entry);
    if (target->entry) {
      if (!link_after_head(destination, target, entry)) return false;
    } else {
      target->entry = entry;
      destination->buckets_in_use++;
    }
    bucket->entry = nullptr;
    source->buckets_in_use--;
  }
  return true;
}

// Rebuilds the table for `capacity` entries. On failure the table holds all its entries as
// before and errno tells why.
bool resize(hash_table *table, std::size_t capacity) {
  std::size_t new_count = bucket_count_for(capacity, table->policy);
  if (!new_count) return false;
  if (new_count == table->bucket_count) return true;

  hash_table scratch;
  scratch.buckets = static_cast<bucket_cell *>(calloc(new_count, sizeof *scratch.buckets));
  if (!scratch.buckets) return false;
  scratch.bucket_count = new_count;
  scratch.bucket_end = scratch.buckets + new_count;
  scratch.buckets_in_use = 0;
  scratch.entry_count = 0;
  scratch.policy = table->policy;
  scratch.hasher = table->hasher;
  scratch.equal = table->equal;
  scratch.release = table->release;
  scratch.spare_cells = table->spare_cells;

  if (move_entries(&scratch, table, false)) {
    free(table->buckets);
    table->buckets = scratch.buckets;
    table->bucket_end = scratch.bucket_end;
    table->bucket_count = scratch.bucket_count;
    table->buckets_in_use = scratch.buckets_in_use;
    table->spare_cells = scratch.spare_cells;
    return true;
  }

  // Out of cells half-way: move everything back. The safe pass frees the cells the heads need.
  int saved_errno = errno;
  table->spare_cells = scratch.spare_cells;
  if (!(move_entries(table, &scratch, true) && move_entries(table, &scratch, false))) abort();
  free(scratch.buckets);
  errno = saved_errno;
  return false;
}

}  // namespace

hash_table *hash_table_create(std::size_t capacity_hint, hash_hasher hasher, hash_equal equal,
                              hash_release release) {
  auto *table = static_cast<hash_table *>(malloc(sizeof(hash_table)));
  if (!table) return nullptr;
  table->policy = &default_growth_policy;
  table->bucket_count = bucket_count_for(capacity_hint, table->policy);
  if (!table->bucket_count) {
    free(table);
    return nullptr;
  }
  table->buckets = static_cast<bucket_cell *>(calloc(table->bucket_count, sizeof(bucket_cell)));
  if (!table->buckets) {
    free(table);
    return nullptr;
  }
  table->bucket_end = table->buckets + table->bucket_count;
  table->buckets_in_use = 0;
  table->entry_count = 0;
  table->hasher = hasher;
  table->equal = equal;
  table->release = release;
  table->spare_cells = nullptr;
  return table;
}

void hash_table_free(hash_table *table) {
  for (bucket_cell *bucket = table->buckets; bucket < table->bucket_end; bucket++) {
    for (bucket_cell *cell = bucket->next, *next; cell; cell = next) {
      next = cell->next;
      free(cell);
    }
  }
  for (bucket_cell *cell = table->spare_cells, *next; cell; cell = next) {
    next = cell->next;
    free(cell);
  }
  free(table->buckets);
  free(table);
}

void *hash_table_insert(hash_table *table, const void *entry) {
  if (!entry) abort();
  void *stored = const_cast<void *>(entry);

  bucket_cell *bucket;
  if (void *present = locate(table, entry, &bucket, false)) return present;

  if (table->buckets_in_use > table->policy->growth_threshold * table->bucket_count) {
    check_policy(table);
    if (table->buckets_in_use > table->policy->growth_threshold * table->bucket_count) {
      float capacity = scaled_capacity(table, table->policy->growth_factor);
      if (capacity >= size_limit) {
        errno = ENOMEM;
        return nullptr;
      }
      if (!resize(table, static_cast<std::size_t>(capacity))) return nullptr;
      if (locate(table, entry, &bucket, false)) abort();
    }
  }

  if (bucket->entry) {
    if (!link_after_head(table, bucket, stored)) return nullptr;
    table->entry_count++;
    return stored;
  }

  bucket->entry = stored;
  table->entry_count++;
  table->buckets_in_use++;
  return stored;
}

void *hash_table_remove(hash_table *table, const void *probe) {
  bucket_cell *bucket;
  void *removed = locate(table, probe, &bucket, true);
  if (!removed) return nullptr;

  table->entry_count--;
  if (!bucket->entry) {
    table->buckets_in_use--;
    if (table->buckets_in_use < table->policy->shrink_threshold * table->bucket_count) {
      check_policy(table);
      if (table->buckets_in_use < table->policy->shrink_threshold * table->bucket_count) {
        float capacity = scaled_capacity(table, table->policy->shrink_factor);
        if (!resize(table, static_cast<std::size_t>(capacity))) {
          // Memory is short: give back what the spare list holds.
          while (bucket_cell *cell = table->spare_cells) {
            table->spare_cells = cell->next;
            free(cell);
          }
        }
      }
    }
  }
  return removed;
}

void *hash_table_lookup(const hash_table *table, const void *probe) {
  bucket_cell *bucket;
  // Without removal the table is only read.
  return locate(const_cast<hash_table *>(table), probe, &bucket, false);
}

void hash_table_set_policy(hash_table *table, const growth_policy *policy) { table->policy = policy; }

std::size_t hash_table_bucket_count(const hash_table *table) { return table->bucket_count; }
std::size_t hash_table_buckets_in_use(const hash_table *table) { return table->buckets_in_use; }
std::size_t hash_table_entry_count(const hash_table *table) { return table->entry_count; }
hash_release hash_table_release_function(const hash_table *table) { return table->release; }

std::size_t hash_file_name(const char *name, std::size_t bucket_count) {
  std::size_t h = 0;
  for (const char *p = name; *p; p++) {
    h = (h << 9 | h >> (64 - 9)) + static_cast<std::size_t>(static_cast<signed char>(*p));
  }
  return h % bucket_count;
}
