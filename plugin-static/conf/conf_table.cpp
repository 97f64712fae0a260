// The running configuration: bindings in 256 section buckets plus a (section, tag) index so that
// replacing and looking up a binding does not walk a whole section, and the queue of change
// requests that transactions commit or discard.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xlator/conf.h"
#include "xlator/log.h"
#include "conf_internal.h"
#include "malloc_array.h"

namespace {

conf_binding *buckets[conf_bucket_count];

conf_binding **index_chains;
size_t index_size;  // a power of two, or 0 before the first binding
size_t binding_count;

// A set request carries the binding it will add, built when it is queued, so that committing does
// not copy the strings again; other requests use the same record only for their names.
struct conf_request {
  int transaction;
  int operation;
  int override;
  conf_binding *names;
};

malloc_array<conf_request> queue;
int transaction_counter;

constexpr int max_dollar_hops = 64;

// FNV-1a over the case-folded bytes, going on from seed (a section's hash, for the tags in it);
// the final mix spreads the upper bits into the low ones the index uses.
unsigned fold_hash(unsigned seed, const char *text, size_t length) {
  uint64_t hash = 0xcbf29ce484222325u ^ seed;
  for (size_t i = 0; i < length; ++i)
    hash = (hash ^ conf_fold(static_cast<unsigned char>(text[i]))) * 0x100000001b3u;
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  return static_cast<unsigned>(hash);
}

unsigned index_seed_of(const char *section, size_t length) { return fold_hash(0, section, length); }

unsigned key_hash_of(const char *section, const char *tag) {
  return fold_hash(index_seed_of(section, strlen(section)), tag, strlen(tag));
}

void index_insert(conf_binding *binding) {
  conf_binding **chain = &index_chains[binding->key_hash & (index_size - 1)];
  binding->index_next = *chain;
  if (*chain != nullptr) (*chain)->index_back = &binding->index_next;
  binding->index_back = chain;
  *chain = binding;
}

void index_remove(conf_binding *binding) {
  *binding->index_back = binding->index_next;
  if (binding->index_next != nullptr) binding->index_next->index_back = binding->index_back;
}

// Re-links every binding oldest first, so each chain keeps the newest binding at its head.
bool index_grow() {
  size_t size = index_size == 0 ? 256 : index_size * 2;
  auto **chains = static_cast<conf_binding **>(calloc(size, sizeof(conf_binding *)));
  if (chains == nullptr) return index_size != 0;
  free(index_chains);
  index_chains = chains;
  index_size = size;
  for (conf_binding *head : buckets) {
    conf_binding *oldest = head;
    while (oldest != nullptr && oldest->next != nullptr) oldest = oldest->next;
    for (conf_binding *b = oldest; b != nullptr; b = b->prev) index_insert(b);
  }
  return true;
}

void unlink_binding(conf_binding *binding) {
  if (binding->prev != nullptr)
    binding->prev->next = binding->next;
  else
    buckets[binding->bucket] = binding->next;
  if (binding->next != nullptr) binding->next->prev = binding->prev;
  index_remove(binding);
  --binding_count;
  free(binding);
}

conf_binding *find_hashed(unsigned hash, const char *section, const char *subsection, const char *tag) {
  if (index_size == 0) return nullptr;
  for (conf_binding *b = index_chains[hash & (index_size - 1)]; b != nullptr; b = b->index_next)
    if (b->key_hash == hash && conf_same_name(b->section, section) && conf_same_name(b->tag, tag) &&
        conf_same_subsection(b->subsection, subsection))
      return b;
  return nullptr;
}

// Every matching binding: without a subsection a binding of any subsection matches, since the
// plain binding that replaces them stands for all of them.
void drop_hashed(unsigned hash, const char *section, const char *subsection, const char *tag) {
  if (index_size == 0) return;
  for (conf_binding *b = index_chains[hash & (index_size - 1)], *next; b != nullptr; b = next) {
    next = b->index_next;
    if (b->key_hash != hash || !conf_same_name(b->section, section) || !conf_same_name(b->tag, tag)) continue;
    if (subsection != nullptr && (b->subsection == nullptr || !conf_same_name(b->subsection, subsection)))
      continue;
    log_message(log_kind_call | log_kind_auth, "[%s]:%s->%s removed", section, tag, b->value);
    unlink_binding(b);
  }
}

// Takes ownership of the binding.
void add_binding(conf_binding *binding) {
  if ((binding_count >= index_size && !index_grow()) || index_size == 0) {
    free(binding);
    log_warning("conf_set: calloc (1, %lu) failed", static_cast<unsigned long>(sizeof(conf_binding)));
    return;
  }
  conf_binding **head = &buckets[binding->bucket];
  binding->next = *head;
  if (*head != nullptr) (*head)->prev = binding;
  *head = binding;
  index_insert(binding);
  ++binding_count;
}

const char *lookup_resolving(const char *section, const char *subsection, const char *tag, int hops);

// Consumes the request's binding. Without override, only a binding that yields a value (after "$"
// resolution, as a lookup sees it) keeps the request out.
void commit_set(const conf_request &request) {
  conf_binding *b = request.names;
  if (request.override) {
    drop_hashed(b->key_hash, b->section, b->subsection, b->tag);
  } else if (lookup_resolving(b->section, b->subsection, b->tag, 0) != nullptr) {
    if (!b->is_default)
      log_message(log_kind_call | log_kind_auth, "conf_set: duplicate tag [%s]:%s, ignoring...", b->section,
                  b->tag);
    free(b);
    return;
  }
  add_binding(b);
}

void commit_remove_section(const char *section) {
  conf_binding *b = buckets[conf_section_bucket(section)];
  while (b != nullptr) {
    conf_binding *next = b->next;
    if (conf_same_name(b->section, section)) {
      log_message(log_kind_call | log_kind_auth, "[%s]:%s->%s removed", section, b->tag, b->value);
      unlink_binding(b);
    }
    b = next;
  }
}

// Handles the request and frees what it owns.
void apply(const conf_request &request) {
  conf_binding *b = request.names;
  switch (request.operation) {
    case conf_op_set:
      commit_set(request);
      return;
    case conf_op_remove:
      drop_hashed(b->key_hash, b->section, b->subsection, b->tag);
      break;
    case conf_op_remove_section:
      commit_remove_section(b->section);
      break;
    default:
      log_message(log_kind_call | log_kind_auth, "conf_end: unknown operation: %d", request.operation);
  }
  free(b);
}

// A string and its length; absent when text is null.
struct piece {
  const char *text;
  size_t length;
};

piece piece_of(const char *text) { return {text, text != nullptr ? strlen(text) : 0}; }

// The names (and value) of one request, as the request's future binding.
struct request_text {
  const conf_section_key &section;
  piece subsection;
  piece tag;
  piece value;
};

size_t stored_size(const piece &text) { return text.text != nullptr ? text.length + 1 : 0; }

// Copies the piece, with a NUL, to *cursor and moves the cursor past it; absent stays null.
char *store_piece(char **cursor, const piece &text) {
  if (text.text == nullptr) return nullptr;
  char *copy = *cursor;
  memcpy(copy, text.text, text.length);
  copy[text.length] = '\0';
  *cursor += text.length + 1;
  return copy;
}

// One allocation: the binding record followed by its strings. Null when memory runs out.
conf_binding *new_names(const request_text &text, int is_default) {
  const piece section{text.section.name, text.section.length};
  size_t total = sizeof(conf_binding) + stored_size(section) + stored_size(text.subsection) +
                 stored_size(text.tag) + stored_size(text.value);
  auto *names = static_cast<conf_binding *>(malloc(total));
  if (names == nullptr) return nullptr;
  memset(names, 0, sizeof *names);
  char *cursor = reinterpret_cast<char *>(names + 1);
  names->section = store_piece(&cursor, section);
  names->subsection = store_piece(&cursor, text.subsection);
  names->tag = store_piece(&cursor, text.tag);
  names->value = store_piece(&cursor, text.value);
  names->bucket = static_cast<unsigned char>(text.section.bucket);
  names->is_default = is_default != 0;
  if (text.tag.text != nullptr)
    names->key_hash = fold_hash(text.section.index_seed, text.tag.text, text.tag.length);
  return names;
}

int queue_request(int transaction, int operation, const request_text &text, int override, int is_default) {
  conf_binding *names = new_names(text, is_default);
  if (names == nullptr || !queue.push(conf_request{transaction, operation, override, names})) {
    free(names);
    log_warning("conf_trans_node: calloc (1, %lu) failed", static_cast<unsigned long>(sizeof(conf_request)));
    return 1;
  }
  return 0;
}

const char *lookup_resolving(const char *section, const char *subsection, const char *tag, int hops) {
  conf_binding *binding = conf_find_exact(section, subsection, tag);
  if (binding == nullptr) return nullptr;
  if (binding->value[0] != '$') return binding->value;
  const char *variable = binding->value + 1;
  const char *from_environment = getenv(variable);
  if (from_environment != nullptr && from_environment[0] != '\0') return from_environment;
  // "$" values of the environment section may point at each other; a bound ends such a ring.
  if (hops >= max_dollar_hops) {
    log_warning("conf_lookup: too many \"$\" indirections at [environment]:%s", variable);
    return nullptr;
  }
  return lookup_resolving("environment", subsection, variable, hops + 1);
}

}  // namespace

unsigned conf_section_bucket(const char *section) {
  unsigned hash = 0;
  for (; *section != '\0'; ++section) {
    hash = ((hash << 1) | (hash >> 7)) & 0xff;
    hash ^= conf_fold(static_cast<unsigned char>(*section));
  }
  return hash;
}

conf_binding *conf_bucket_head(unsigned bucket) { return buckets[bucket]; }

conf_section_key conf_make_section_key(const char *section) {
  size_t length = strlen(section);
  return {section, length, conf_section_bucket(section), index_seed_of(section, length)};
}

int conf_queue_set(int transaction, const conf_section_key &section, const char *subsection, const char *tag,
                   size_t tag_length, const char *value, size_t value_length) {
  return queue_request(transaction, conf_op_set,
                       {section, piece_of(subsection), {tag, tag_length}, {value, value_length}}, 1, 0);
}

bool conf_same_subsection(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return conf_same_name(a, b);
}

conf_binding *conf_find_exact(const char *section, const char *subsection, const char *tag) {
  return find_hashed(key_hash_of(section, tag), section, subsection, tag);
}

void conf_drop_binding(const char *section, const char *subsection, const char *tag) {
  drop_hashed(key_hash_of(section, tag), section, subsection, tag);
}

void conf_clear_bindings() {
  for (conf_binding *&head : buckets) {
    for (conf_binding *b = head; b != nullptr;) {
      conf_binding *next = b->next;
      free(b);
      b = next;
    }
    head = nullptr;
  }
  if (binding_count != 0)  // loading clears an already empty table
    memset(index_chains, 0, index_size * sizeof *index_chains);
  binding_count = 0;
}

const char *conf_lookup(const char *section, const char *subsection, const char *tag) {
  return lookup_resolving(section, subsection, tag, 0);
}

const char *conf_lookup_raw(const char *section, const char *subsection, const char *tag) {
  conf_binding *binding = conf_find_exact(section, subsection, tag);
  return binding != nullptr ? binding->value : nullptr;
}

int conf_new_transaction() { return ++transaction_counter; }

int conf_set(int transaction, const char *section, const char *subsection, const char *tag, const char *value,
             int override, int is_default) {
  if (section == nullptr || tag == nullptr || value == nullptr) return 1;
  return queue_request(transaction, conf_op_set,
                       {conf_make_section_key(section), piece_of(subsection), piece_of(tag), piece_of(value)},
                       override, is_default);
}

int conf_remove(int transaction, const char *section, const char *tag) {
  if (section == nullptr || tag == nullptr) return 1;
  return queue_request(transaction, conf_op_remove, {conf_make_section_key(section), {}, piece_of(tag), {}},
                       0, 0);
}

int conf_remove_section(int transaction, const char *section) {
  if (section == nullptr) return 1;
  return queue_request(transaction, conf_op_remove_section, {conf_make_section_key(section), {}, {}, {}}, 0,
                       0);
}

int conf_end(int transaction, int commit) {
  size_t kept = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    conf_request request = queue[i];
    if (request.transaction != transaction) {
      queue[kept++] = request;
      continue;
    }
    if (commit)
      apply(request);
    else
      free(request.names);
  }
  queue.truncate(kept);
  return 0;
}

void conf_free_all() {
  conf_clear_bindings();
  for (size_t i = 0; i < queue.size(); ++i) free(queue[i].names);
  queue.truncate(0);
}
