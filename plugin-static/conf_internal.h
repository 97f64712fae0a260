// Internals shared by the configuration library's modules: the binding record, the section buckets
// and the helpers that build owned strings.
#pragma once

#include <cstddef>

struct conf_binding {
  conf_binding *next;  // section bucket, newest first
  conf_binding *prev;
  conf_binding *index_next;  // chain of the (section, tag) index, newest first
  conf_binding **index_back;
  unsigned key_hash;
  unsigned char bucket;  // of the section, kept so unlinking need not hash the name again
  unsigned char is_default;
  char *section;
  char *subsection;
  char *tag;
  char *value;
};

constexpr int conf_bucket_count = 256;

unsigned conf_section_bucket(const char *section);
conf_binding *conf_bucket_head(unsigned bucket);

// A section name with its bucket and its share of the (section, tag) index hash, worked out once
// for all the assignments that follow one section header.
struct conf_section_key {
  const char *name;
  size_t length;
  unsigned bucket;
  unsigned index_seed;
};
conf_section_key conf_make_section_key(const char *section);

// conf_set with override on and is_default off (the parser's request) for a caller that already
// knows the section key and the lengths of tag and value.
int conf_queue_set(int transaction, const conf_section_key &section, const char *subsection, const char *tag,
                   size_t tag_length, const char *value, size_t value_length);

// The newest binding of exactly this section, subsection (absent: none) and tag, values raw.
conf_binding *conf_find_exact(const char *section, const char *subsection, const char *tag);
void conf_drop_binding(const char *section, const char *subsection, const char *tag);
void conf_clear_bindings();

// Names compare with ASCII case folding, in every locale alike.
inline unsigned char conf_fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

inline bool conf_same_name(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char x = conf_fold(static_cast<unsigned char>(*a));
    if (x != conf_fold(static_cast<unsigned char>(*b))) return false;
    if (x == '\0') return true;
  }
}
bool conf_same_subsection(const char *a, const char *b);
