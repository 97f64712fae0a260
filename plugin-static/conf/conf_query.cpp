// Typed views of the running configuration: strings with defaults, numbers, booleans, comma
// lists, the tags of a section, numeric matches, and Base64 values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <resolv.h>
#include <strings.h>

#include "xlator/conf.h"
#include "xlator/log.h"
#include "conf_internal.h"
#include "conf_syntax.h"

namespace {

conf_list *new_list() { return static_cast<conf_list *>(calloc(1, sizeof(conf_list))); }

bool append_item(conf_list *list, const char *text, size_t length) {
  auto *node = static_cast<conf_list_node *>(malloc(sizeof(conf_list_node) + length + 1));
  if (node == nullptr) return false;
  node->next = nullptr;
  node->field = reinterpret_cast<char *>(node + 1);
  memcpy(node->field, text, length);
  node->field[length] = '\0';
  if (list->last != nullptr)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  ++list->count;
  return true;
}

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

const char *conf_get_string(const char *section, const char *tag) {
  return conf_lookup(section, nullptr, tag);
}

const char *conf_get_string_or(const char *section, const char *tag, const char *fallback) {
  const char *value = conf_get_string(section, tag);
  return value != nullptr ? value : fallback;
}

int conf_get_number(const char *section, const char *tag, int fallback) {
  const char *value = conf_get_string(section, tag);
  return value != nullptr ? static_cast<int>(strtol(value, nullptr, 10)) : fallback;
}

bool conf_get_boolean(const char *section, const char *tag, bool fallback) {
  const char *value = conf_get_string(section, tag);
  if (value == nullptr) return fallback;
  static constexpr const char *truths[] = {"1", "t", "true", "y", "yes", "on"};
  static constexpr const char *falsehoods[] = {"0", "f", "false", "n", "no", "off"};
  for (const char *yes : truths)
    if (strcasecmp(value, yes) == 0) return true;
  for (const char *no : falsehoods)
    if (strcasecmp(value, no) == 0) return false;
  return fallback;
}

conf_list *conf_get_list(const char *section, const char *tag) {
  conf_list *list = new_list();
  if (list == nullptr) return nullptr;
  const char *value = conf_get_string(section, tag);
  if (value == nullptr) {
    conf_free_list(list);
    return nullptr;
  }
  for (const char *field = value;;) {
    const char *comma = strchr(field, ',');
    const char *end = comma != nullptr ? comma : field + strlen(field);
    while (field < end && conf_is_white(*field)) ++field;
    if (comma != nullptr)
      while (end > field && conf_is_white(end[-1])) --end;
    if (end == field) {
      log_message(log_kind_call | log_kind_auth, "conf_get_list: empty field, ignoring...");
    } else if (!append_item(list, field, static_cast<size_t>(end - field))) {
      conf_free_list(list);
      return nullptr;
    }
    if (comma == nullptr) break;
    field = comma + 1;
  }
  return list;
}

conf_list *conf_get_tags(const char *section, const char *subsection) {
  conf_list *list = new_list();
  if (list == nullptr) return nullptr;
  for (conf_binding *b = conf_bucket_head(conf_section_bucket(section)); b != nullptr; b = b->next) {
    if (!conf_same_name(b->section, section)) continue;
    if (subsection != nullptr && (b->subsection == nullptr || !conf_same_name(b->subsection, subsection)))
      continue;
    if (!append_item(list, b->tag, strlen(b->tag))) {
      conf_free_list(list);
      return nullptr;
    }
  }
  return list;
}

void conf_free_list(conf_list *list) {
  if (list == nullptr) return;
  for (conf_list_node *node = list->first; node != nullptr;) {
    conf_list_node *next = node->next;
    free(node);
    node = next;
  }
  free(list);
}

bool conf_match_num(const char *section, const char *tag, int x) {
  const char *value = conf_get_string(section, tag);
  if (value == nullptr) return false;
  int first = 0, low = 0, high = 0;
  switch (sscanf(value, "%d,%d:%d", &first, &low, &high)) {
    case 1:
      log_message(log_kind_call | log_kind_auth, "conf_match_num: %s:%s %d==%d?", section, tag, first, x);
      return first == x;
    case 3:
      log_message(log_kind_call | log_kind_auth, "conf_match_num: %s:%s %d<=%d<=%d?", section, tag, low, x,
                  high);
      return low <= x && x <= high;
    default:
      log_message(log_kind_call | log_kind_auth, "conf_match_num: section %s tag %s: invalid number spec %s",
                  section, tag, value);
      return false;
  }
}

// The system decoder tolerates white space and stray padding; the shape is checked here first.
int conf_unbase64(unsigned char *out, size_t *length, const char *text) {
  size_t size = strlen(text);
  if (size == 0) {
    *length = 0;
    return 1;
  }
  if (size % 4 != 0) return 0;
  size_t padding = text[size - 1] == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
  for (size_t i = 0; i < size - padding; ++i)
    if (!is_base64_digit(text[i])) return 0;
  int decoded = b64_pton(text, out, size / 4 * 3);
  if (decoded < 0 || static_cast<size_t>(decoded) != size / 4 * 3 - padding) return 0;
  *length = static_cast<size_t>(decoded);
  return 1;
}
