// Internals shared by the configuration library's modules: the binding record, the section buckets
// and the helpers that build owned strings.
#pragma once

#include <cstddef>

struct conf_binding {
  conf_binding *next; // section bucket, newest first
  conf_binding *prev;
  conf_binding *index_next; // chain of the (section, tag) index, newest first
  conf_binding **index_back;
  unsigned key_hash;
  int is_default;
  char *section;
  char *subsection;
  char *tag;
  char *value;
};

constexpr int conf_bucket_count = 256;

unsigned conf_section_bucket(const char *section);
conf_binding *conf_bucket_head(unsigned bucket);

// The newest binding of exactly this section, subsection (absent: none) and tag, values raw.
conf_binding *conf_find_exact(const char *section, const char *subsection, const char *tag);
void conf_drop_binding(const char *section, const char *subsection, const char *tag);
void conf_clear_bindings();

// Names compare with ASCII case folding, in every locale alike.
inline unsigned char conf_fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

inline bool conf_same_name(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char x = conf_fold(static_cast<unsigned char>(*a));
    if (x != conf_fold(static_cast<unsigned char>(*b)))
      return false;
    if (x == '\0')
      return true;
  }
}
bool conf_same_subsection(const char *a, const char *b);

// Copies up to four strings behind a zero-filled header of header_size bytes in one allocation;
// absent strings stay null. Null when memory runs out.
void *conf_alloc_with_strings(size_t header_size, const char *const sources[4], char *copies[4]);
