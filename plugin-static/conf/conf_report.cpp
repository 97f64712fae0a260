// The canonical dump of the running configuration: every binding sorted by section, subsection and
// tag, grouped under one header per section and subsection.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "xlator/conf.h"
#include "xlator/log.h"
#include "conf_internal.h"

namespace {

int compare_optional(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return strcmp(a, b);
}

int compare_bindings(const void *left, const void *right) {
  const conf_binding *a = *static_cast<const conf_binding *const *>(left);
  const conf_binding *b = *static_cast<const conf_binding *const *>(right);
  if (int order = strcmp(a->section, b->section); order != 0) return order;
  if (int order = compare_optional(a->subsection, b->subsection); order != 0) return order;
  return compare_optional(a->tag, b->tag);
}

bool needs_quotes(const char *value) {
  size_t length = strlen(value);
  return length > 0 && (isspace(static_cast<unsigned char>(value[0])) ||
                        isspace(static_cast<unsigned char>(value[length - 1])));
}

}  // namespace

void conf_report(FILE *out) {
  log_message(log_kind_call | log_kind_auth, "conf_report: dumping running configuration");
  size_t count = 0;
  for (unsigned bucket = 0; bucket < conf_bucket_count; ++bucket)
    for (conf_binding *b = conf_bucket_head(bucket); b != nullptr; b = b->next) ++count;
  if (count == 0) return;
  auto **records = static_cast<conf_binding **>(malloc(count * sizeof(conf_binding *)));
  if (records == nullptr) {
    log_warning("conf_report: malloc/calloc failed");
    return;
  }
  size_t filled = 0;
  for (unsigned bucket = 0; bucket < conf_bucket_count; ++bucket)
    for (conf_binding *b = conf_bucket_head(bucket); b != nullptr; b = b->next) records[filled++] = b;
  qsort(records, count, sizeof *records, compare_bindings);
  const conf_binding *previous = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const conf_binding *b = records[i];
    if (previous == nullptr || strcmp(previous->section, b->section) != 0 ||
        compare_optional(previous->subsection, b->subsection) != 0) {
      if (previous != nullptr) fputc('\n', out);
      if (b->subsection != nullptr)
        fprintf(out, "[%s \"%s\"]\n", b->section, b->subsection);
      else
        fprintf(out, "[%s]\n", b->section);
    }
    fprintf(out, " %s", b->tag);
    if (b->value != nullptr) fprintf(out, needs_quotes(b->value) ? " = \"%s\"" : " = %s", b->value);
    fputc('\n', out);
    previous = b;
  }
  free(records);
}
