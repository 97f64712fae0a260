// The configuration library: one process-wide table of section/subsection/tag bindings loaded from
// a main file, its drop-in directory and includes, changed only through numbered transactions,
// with typed lookups, a canonical dump and an in-place editor of one tag of a file.
#pragma once

#include <cstddef>
#include <cstdio>

struct conf_list_node {
  conf_list_node *next;
  char *field;
};

// Owned by the caller until conf_free_list.
struct conf_list {
  size_t count;
  conf_list_node *first;
  conf_list_node *last;
};

enum conf_operation : int { conf_op_set = 0, conf_op_remove = 1, conf_op_remove_section = 2 };

// Loading.
void conf_setup(const char *path);
char *conf_readfile(const char *path);
void conf_parse(int transaction, char *text, char **section, char **subsection, const char *file_name);
void conf_load_main_file(const char *path);
void conf_init_dir(const char *main_path);
// The file under /usr that conf_setup reads before a main file under the system root's /etc/:
// malloc'd, or null when path is not under /etc/ (or memory runs out).
char *conf_usr_variant(const char *path);

// Parses a buffer (not NUL-terminated) as the contents of file_name and commits its assignments
// over the running configuration; for callers that hold text rather than a file (fuzzing, tests).
void conf_load_buffer(const char *data, size_t length, const char *file_name);

// Lookups; returned strings belong to the table (or the environment).
const char *conf_lookup(const char *section, const char *subsection, const char *tag);
// The value of exactly this section, subsection (absent: none) and tag as the file gave it, before
// any "$" is resolved; for tests that check what an edit left in the table.
const char *conf_lookup_raw(const char *section, const char *subsection, const char *tag);
const char *conf_get_string(const char *section, const char *tag);
const char *conf_get_string_or(const char *section, const char *tag, const char *fallback);
int conf_get_number(const char *section, const char *tag, int fallback);
bool conf_get_boolean(const char *section, const char *tag, bool fallback);
conf_list *conf_get_list(const char *section, const char *tag);
conf_list *conf_get_tags(const char *section, const char *subsection);
void conf_free_list(conf_list *list);
bool conf_match_num(const char *section, const char *tag, int x);

// Transactions.
int conf_new_transaction();
int conf_set(int transaction, const char *section, const char *subsection, const char *tag, const char *value,
             int override, int is_default);
int conf_remove(int transaction, const char *section, const char *tag);
int conf_remove_section(int transaction, const char *section);
int conf_end(int transaction, int commit);
void conf_free_all();

void conf_report(FILE *out);
int conf_unbase64(unsigned char *out, size_t *length, const char *text);

// Editing one tag of a regular file (absent value: remove; section "#": comment tags). 0 only when
// the file now reads as edited: an edit the reader would not see is refused, the file untouched.
int conf_write(const char *file_name, const char *section, const char *subsection, const char *tag,
               const char *value);
// The pure text transformation behind conf_write, without the reader's check: 0 and *out (malloc'd,
// NUL-terminated, length *out_length) holding the edited text, or 1 after a diagnostic.
int conf_edit(const char *text, size_t length, const char *section, const char *subsection, const char *tag,
              const char *value, char **out, size_t *out_length);

// The system root under which conf_setup finds "/etc/nfs.conf" and its "/usr" variant; "" (the
// default) is the real root. Tests point it at a scratch tree.
void conf_set_system_root(const char *root);
