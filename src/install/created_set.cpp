// The destinations this run created, by name and inode, and whether a run can meet one.
#include "created_set.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "install/copy.h"
#include "install/file_name.h"
#include "kitbox/error.h"
#include "kitbox/hash.h"
#include "kitbox/xalloc.h"

namespace {

// A destination created in this run, by its name relative to the destination directory.
struct created_entry {
  char *name;
  ino_t ino;
  dev_t dev;
};

// The device is left out, so equal inode numbers on two devices may share a bucket and
// created_entry_equal tells them apart. Entries it calls equal must hash alike, however their
// directories are spelled.
std::size_t created_entry_hash(const void *entry, std::size_t bucket_count) {
  const auto *created = static_cast<const created_entry *>(entry);
  return (hash_file_name(created->name, bucket_count) ^ created->ino) % bucket_count;
}

// The numbers are compared first, so same_name_at, which examines the parent directories and can
// end the process, runs only when both entries have one inode and device.
bool created_entry_equal(const void *entry1, const void *entry2) {
  const auto *a = static_cast<const created_entry *>(entry1);
  const auto *b = static_cast<const created_entry *>(entry2);
  return a->ino == b->ino && a->dev == b->dev && same_name_at(AT_FDCWD, a->name, AT_FDCWD, b->name);
}

void created_entry_free(void *entry) {
  free(static_cast<created_entry *>(entry)->name);
  free(entry);
}

}  // namespace

bool was_created(const hash_table *set, const char *relname, const struct stat &status) {
  // The probe borrows relname just for the lookup; the hash and equality functions only read it,
  // so casting const away leads to no write.
  created_entry probe = {const_cast<char *>(relname), status.st_ino, status.st_dev};
  return hash_table_lookup(set, &probe) != nullptr;
}

void record_created(hash_table *set, const char *relname, const file_identity &made) {
  auto *entry = static_cast<created_entry *>(xmalloc(sizeof(created_entry)));
  *entry = {xstrdup(relname), made.ino, made.dev};
  void *stored = hash_table_insert(set, entry);
  if (stored == nullptr) report_out_of_memory();
  // When an equal entry was already in the set, that one comes back and the new one stays with
  // this function, which must free it.
  if (stored != entry) created_entry_free(entry);
}

hash_table *dest_created_set_create() {
  hash_table *set = hash_table_create(61, created_entry_hash, created_entry_equal, created_entry_free);
  if (set == nullptr) report_out_of_memory();
  return set;
}

namespace {

std::size_t hash_name(const void *name, std::size_t bucket_count) {
  return hash_file_name(static_cast<const char *>(name), bucket_count);
}

bool same_text(const void *text1, const void *text2) {
  return strcmp(static_cast<const char *>(text1), static_cast<const char *>(text2)) == 0;
}

}  // namespace

// Stops at the first repeated last component: for "a/x" and "b/x" the second "x" is found and the
// result is true, for "a/x" and "b/y" it is false.
bool sources_may_meet(char *const *sources, int count) {
  // No free function is given, because the entries are pointers into sources.
  hash_table *names = hash_table_create(count, hash_name, same_text, nullptr);
  if (names == nullptr) report_out_of_memory();
  bool met = false;
  for (int i = 0; i < count && !met; ++i) {
    const char *base = last_component(sources[i]);
    // A name that ends in slashes would be compared without them: counted as met, being rare.
    met = base[base_length(base)] != '\0' || hash_table_lookup(names, base) != nullptr;
    if (!met && hash_table_insert(names, base) == nullptr) report_out_of_memory();
  }
  hash_table_free(names);
  return met;
}
