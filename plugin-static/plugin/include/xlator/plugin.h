// The binary interface between an ID-mapping host and a translation plug-in: the operation table
// the plug-in exports and the symbols the host must define for it.
#pragma once

#include <cstddef>
#include <sys/types.h>

extern "C" {

struct xlator_operations {
  const char *plugin_name;
  int (*init)();
  int (*principal_to_ids)(const char *mechanism, const char *principal, uid_t *uid, gid_t *gid);
  int (*user_to_uid)(const char *name, uid_t *uid);
  int (*group_to_gid)(const char *name, gid_t *gid);
  int (*uid_to_principal)(uid_t uid, const char *domain, char *name, size_t length);
  int (*gid_to_principal)(gid_t gid, const char *domain, char *name, size_t length);
  int (*principal_to_groups)(const char *mechanism, const char *principal, gid_t *groups, int *count);
};

using xlator_log_function = void (*)(const char *format, ...);

// Defined by the host.
extern int idmap_verbosity;
extern xlator_log_function idmap_log_func;
extern char *xlator_conf_path;
int nfs4_get_default_domain(char *server, char *domain, size_t length);

// Defined by the plug-in.
using xlator_plugin_init_function = xlator_operations *(*)();
xlator_operations *libxlator_plugin_init();
}
