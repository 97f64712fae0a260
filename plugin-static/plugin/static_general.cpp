// Cached queries of the [General] section: the local realms (the host's default domain when none
// are configured) and the policy for stripping domains from user and group names.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kitbox/unique_malloc.h"
#include "xlator/static_trans.h"
#include "xlator/plugin.h"

namespace {

conf_list *local_realms;
int strip_policy = -1;
int reformat_group;

constexpr size_t domain_buffer_size = 512;

conf_list *default_domain_realm() {
  char domain[domain_buffer_size] = {};
  nfs4_get_default_domain(nullptr, domain, sizeof domain);
  domain[sizeof domain - 1] = '\0';
  size_t length = strlen(domain);
  kitbox::unique_malloc<conf_list> list(static_cast<conf_list *>(calloc(1, sizeof(conf_list))));
  kitbox::unique_malloc<conf_list_node> node(
      static_cast<conf_list_node *>(malloc(sizeof(conf_list_node) + length + 1)));
  if (!list || !node) return nullptr;
  node->next = nullptr;
  node->field = reinterpret_cast<char *>(node.get() + 1);
  for (size_t i = 0; i <= length; ++i)
    node->field[i] = static_cast<char>(toupper(static_cast<unsigned char>(domain[i])));
  list->count = 1;
  list->first = list->last = node.release();
  return list.release();
}

}  // namespace

conf_list *static_local_realms() {
  if (local_realms == nullptr) {
    local_realms = conf_get_list("General", "Local-Realms");
    if (local_realms == nullptr) local_realms = default_domain_realm();
  }
  return local_realms;
}

void static_free_local_realms() {
  conf_free_list(local_realms);
  local_realms = nullptr;
}

int static_strip_policy() {
  if (strip_policy != -1) return strip_policy;
  const char *policy = conf_get_string_or("General", "No-Strip", "none");
  if (strcasecmp(policy, "both") == 0)
    strip_policy = 3;
  else if (strcasecmp(policy, "group") == 0)
    strip_policy = 2;
  else if (strcasecmp(policy, "user") == 0)
    strip_policy = 1;
  else
    strip_policy = 0;
  if (strip_policy == 3 || strip_policy == 2) {
    const char *reformat = conf_get_string_or("General", "Reformat-Group", "false");
    reformat_group = strcasecmp(reformat, "true") == 0 || strcasecmp(reformat, "on") == 0 ||
                     strcasecmp(reformat, "yes") == 0;
  }
  return strip_policy;
}

int static_reformat_group() { return reformat_group; }
