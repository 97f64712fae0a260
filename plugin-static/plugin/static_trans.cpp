// The "static" translation method: names mapped through the [Static] section to local users and
// groups, and reverse tables from local ids back to the names of that section.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "kitbox/unique_malloc.h"
#include "xlator/conf.h"
#include "xlator/static_trans.h"
#include "xlator/plugin.h"

extern "C" {
id_mapping *uid_mappings[id_mapping_buckets];
id_mapping *gid_mappings[id_mapping_buckets];
}

namespace {

constexpr const char *static_section = "Static";
// Records of groups with many members need more than the system's suggested size.
constexpr size_t max_scratch = size_t{32} << 20;

size_t scratch_size(int name) {
  long suggested = sysconf(name);
  return suggested == -1 ? 16384 : static_cast<size_t>(suggested);
}

template <typename Record>
struct database;

template <>
struct database<passwd> {
  static constexpr int size_name = _SC_GETPW_R_SIZE_MAX;
  static int find(const char *name, passwd *record, char *scratch, size_t size, passwd **found) {
    return getpwnam_r(name, record, scratch, size, found);
  }
  static constexpr const char *mapped = "static_getpwnam: name '%s' mapped to '%s'";
  static constexpr const char *missing = "static_getpwnam: localname '%s' for '%s' not found";
};

template <>
struct database<group> {
  static constexpr int size_name = _SC_GETGR_R_SIZE_MAX;
  static int find(const char *name, group *record, char *scratch, size_t size, group **found) {
    return getgrnam_r(name, record, scratch, size, found);
  }
  static constexpr const char *mapped = "static_getgrnam: group '%s' mapped to '%s'";
  static constexpr const char *missing = "static_getgrnam: local group '%s' for '%s' not found";
};

// The record and its scratch buffer share one allocation, freed by the caller.
template <typename Record>
kitbox::unique_malloc<Record> lookup_mapped(const char *name, int *error) {
  using db = database<Record>;
  const char *local_name = conf_get_string(static_section, name);
  if (local_name == nullptr) {
    *error = ENOENT;
    return {};
  }
  size_t size = scratch_size(db::size_name);
  for (;;) {
    kitbox::unique_malloc<Record> record(static_cast<Record *>(malloc(sizeof(Record) + size)));
    if (!record) {
      *error = ENOMEM;
      return {};
    }
    Record *found = nullptr;
    int status;
    do status = db::find(local_name, record.get(), reinterpret_cast<char *>(record.get() + 1), size, &found);
    while (status == EINTR);
    if (found != nullptr) {
      if (idmap_verbosity > 3) idmap_log_func(db::mapped, name, local_name);
      *error = 0;
      return record;
    }
    record.reset();
    if (status == ERANGE && size < max_scratch) {
      size *= 2;
      continue;
    }
    *error = status != 0 ? status : ENOENT;
    if (idmap_verbosity >= 0) idmap_log_func(db::missing, local_name, name);
    return {};
  }
}

bool known_mechanism(const char *mechanism) {
  return strcmp(mechanism, "krb5") == 0 || strcmp(mechanism, "spkm3") == 0;
}

// Runs use on the local record that name maps to; minus the lookup's error when there is none.
template <typename Record, typename Use>
int with_mapped(const char *name, Use use) {
  int error = 0;
  kitbox::unique_malloc<Record> record = lookup_mapped<Record>(name, &error);
  if (!record) return -error;
  return use(*record);
}

int principal_to_ids(const char *mechanism, const char *principal, uid_t *uid, gid_t *gid) {
  if (!known_mechanism(mechanism)) return -EINVAL;
  return with_mapped<passwd>(principal, [&](const passwd &user) {
    *uid = user.pw_uid;
    *gid = user.pw_gid;
    return 0;
  });
}

int user_to_uid(const char *name, uid_t *uid) {
  return with_mapped<passwd>(name, [&](const passwd &user) {
    *uid = user.pw_uid;
    return 0;
  });
}

int group_to_gid(const char *name, gid_t *gid) {
  return with_mapped<group>(name, [&](const group &found) {
    *gid = found.gr_gid;
    return 0;
  });
}

int principal_to_groups(const char *mechanism, const char *principal, gid_t *groups, int *count) {
  if (!known_mechanism(mechanism)) return -EINVAL;
  // On a short array the count now holds the number needed.
  return with_mapped<passwd>(principal, [&](const passwd &user) {
    return getgrouplist(user.pw_name, user.pw_gid, groups, count) < 0 ? -ERANGE : 0;
  });
}

int copy_principal(id_mapping *const *table, unsigned id, char *name, size_t length) {
  for (const id_mapping *record = table[id & 0xff]; record != nullptr; record = record->next) {
    if (record->id != id) continue;
    size_t needed = strlen(record->principal) + 1;
    if (needed > length) return -ERANGE;
    memcpy(name, record->principal, needed);
    return 0;
  }
  return -ENOENT;
}

int uid_to_principal(uid_t uid, const char *, char *name, size_t length) {
  return copy_principal(uid_mappings, uid, name, length);
}

int gid_to_principal(gid_t gid, const char *, char *name, size_t length) {
  return copy_principal(gid_mappings, gid, name, length);
}

// Nothing outside the plug-in keeps records across init, so a rebuild frees the old ones.
void empty_table(id_mapping **table) {
  for (unsigned bucket = 0; bucket < id_mapping_buckets; ++bucket) {
    for (id_mapping *record = table[bucket]; record != nullptr;) {
      id_mapping *next = record->next;
      free(record);
      record = next;
    }
    table[bucket] = nullptr;
  }
}

template <typename Record>
unsigned id_of(const Record *record);
template <>
unsigned id_of(const passwd *user) {
  return user->pw_uid;
}
template <>
unsigned id_of(const group *found) {
  return found->gr_gid;
}

// One pass over the section's tags; a tag without a local user (or group) gets no record.
template <typename Record>
int fill_table(id_mapping **table, const conf_list *tags) {
  for (const conf_list_node *tag = tags->first; tag != nullptr; tag = tag->next) {
    int error = 0;
    kitbox::unique_malloc<Record> local = lookup_mapped<Record>(tag->field, &error);
    if (!local) continue;
    size_t principal_size = strlen(tag->field) + 1;
    kitbox::unique_malloc<id_mapping> record(
        static_cast<id_mapping *>(calloc(1, sizeof(id_mapping) + principal_size)));
    if (!record) {
      warnx("static_init: calloc (1, %lu) failed", static_cast<unsigned long>(sizeof(id_mapping)));
      return -ENOMEM;
    }
    record->id = id_of(local.get());
    local.reset();
    record->principal = reinterpret_cast<char *>(record.get() + 1);
    memcpy(record->principal, tag->field, principal_size);
    record->local_name = conf_get_string(static_section, tag->field);
    if (record->local_name == nullptr) return -ENOENT;
    id_mapping **head = &table[record->id & 0xff];
    record->next = *head;
    record->back_link = head;
    if (*head != nullptr) (*head)->back_link = &record->next;
    *head = record.release();
  }
  return 0;
}

int static_init() {
  empty_table(uid_mappings);
  empty_table(gid_mappings);
  if (xlator_conf_path != nullptr) conf_setup(xlator_conf_path);
  conf_list *tags = conf_get_tags(static_section, nullptr);
  if (tags == nullptr) return -ENOENT;
  int result = fill_table<passwd>(uid_mappings, tags);
  if (result == 0) result = fill_table<group>(gid_mappings, tags);
  conf_free_list(tags);
  return result;
}

}  // namespace

extern "C" {
xlator_operations static_trans = {
    "static",     static_init,      principal_to_ids, user_to_uid,
    group_to_gid, uid_to_principal, gid_to_principal, principal_to_groups,
};

xlator_operations *libxlator_plugin_init() { return &static_trans; }
}
