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

// Where a line met by a probe is.
struct conf_probe_place {
  char *file;    // malloc'd; null: not met
  int line;      // logical line, as the reader counts in its messages
  bool in_text;  // in the probed text itself, at offset
  size_t offset;
};

// What the reader would make of one binding if a text were the contents of file_name: the text is
// parsed by the reader's own rules, includes and all, without touching the running configuration.
struct conf_probe {
  const char *file_name;
  const char *section;
  const char *subsection;
  const char *tag;
  char *value;                  // the raw value the reader would hold (malloc'd), or null
  bool hidden;                  // null because a later assignment without subsection replaced the binding
  conf_probe_place decided_at;  // the assignment that set the value or hid it
  conf_probe_place nul_at;      // the first NUL byte, where the reader stops
  bool incomplete;              // an include could not be read (its lock held too long) or memory ran out
};
// text is modified; free the probe's results with conf_probe_free.
void conf_probe_text(char *text, size_t length, conf_probe *probe);
void conf_probe_free(conf_probe *probe);
