// The plug-in's own data beside its operation table: the reverse tables from local ids to the
// names of the [Static] section, and the cached queries of the [General] section.
#pragma once

#include <cstdint>

#include "xlator/conf.h"

struct id_mapping {
  id_mapping *next;
  id_mapping **back_link;  // the bucket head or the previous record's next field
  uint32_t id;
  char *principal;         // the tag as written in the file
  const char *local_name;  // the tag's value, held by the configuration table
};

constexpr unsigned id_mapping_buckets = 256;

extern "C" {
extern id_mapping *uid_mappings[id_mapping_buckets];
extern id_mapping *gid_mappings[id_mapping_buckets];
}

conf_list *static_local_realms();
void static_free_local_realms();
int static_strip_policy();
int static_reformat_group();
