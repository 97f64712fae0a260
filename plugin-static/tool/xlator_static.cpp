// xlator-static: a host for the "static" translation plug-in. It defines the symbols a plug-in
// expects from its host, loads the plug-in the way the host does and runs one translation, or
// reads and edits the configuration file directly.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <getopt.h>
#include <netdb.h>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kitbox/unique_malloc.h"
#include "xlator/conf.h"
#include "xlator/log.h"
#include "xlator/plugin.h"

#ifndef XLATOR_STATIC_DEFAULT_PLUGIN
#define XLATOR_STATIC_DEFAULT_PLUGIN "/usr/local/lib/xlator/static.so"
#endif

namespace {

void print_log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_log_line(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = nullptr;
  int length = vasprintf(&text, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  kitbox::unique_malloc<char> message(text);
  std::string line(message.get(), static_cast<size_t>(length));
  line += '\n';
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

extern "C" {
int idmap_verbosity = 0;
xlator_log_function idmap_log_func = print_log_line;
char *xlator_conf_path = nullptr;

// The domain part of this host's canonical name, as a host without other configuration uses.
int nfs4_get_default_domain(char *, char *domain, size_t length) {
  if (length == 0) return -EINVAL;
  char host[HOST_NAME_MAX + 1] = {};
  std::string name;
  if (gethostname(host, sizeof host - 1) == 0) {
    name = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found->ai_canonname != nullptr) name = found->ai_canonname;
      freeaddrinfo(found);
    }
  }
  size_t dot = name.find('.');
  std::string suffix = dot == std::string::npos ? "localdomain" : name.substr(dot + 1);
  snprintf(domain, length, "%s", suffix.c_str());
  return 0;
}
}

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

const char usage_text[] =
    "usage: xlator-static [OPTION]... COMMAND [ARGS]\n"
    "Runs one translation through the \"static\" ID-translation plug-in, loaded the way an\n"
    "ID-mapping host loads it, or reads and edits the configuration file it uses.\n"
    "\n"
    "options:\n"
    "  -c CONFIG       configuration file (default /etc/nfs.conf)\n"
    "  -v VERBOSITY    verbosity of the plug-in's messages (default 0: failed mappings\n"
    "                  are reported; 4 or more: successful mappings too; -1: none)\n"
    "  -p PLUGIN       path of the plug-in (default " XLATOR_STATIC_DEFAULT_PLUGIN
    ")\n"
    "      --syslog    send the warnings of the configuration commands to the system\n"
    "                  log as well as to standard error\n"
    "  -h, --help      print this help and exit\n"
    "      --version   print the version and exit\n"
    "mapping commands:\n"
    "  user NAME | group NAME          print the uid / gid\n"
    "  principal MECH NAME             print \"UID GID\"\n"
    "  groups MECH NAME [MAX]          print the gids (MAX: capacity, default 64)\n"
    "  uid UID | gid GID               print the principal\n"
    "configuration commands:\n"
    "  dump                            print the running configuration\n"
    "  get [-s SUBSECTION] SECTION TAG\n"
    "  set [-s SUBSECTION] SECTION TAG VALUE\n"
    "  unset [-s SUBSECTION] SECTION TAG\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

// One line on standard error under the short program name.
void vmessage(const char *format, va_list arguments) {
  fprintf(stderr, "%s: ", program_invocation_short_name);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
}

void message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void message(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vmessage(format, arguments);
  va_end(arguments);
}

int usage(const char *problem, ...) __attribute__((format(printf, 1, 2)));
int usage(const char *problem, ...) {
  if (problem != nullptr) {
    va_list arguments;
    va_start(arguments, problem);
    vmessage(problem, arguments);
    va_end(arguments);
  }
  fputs(usage_text, stderr);
  return exit_usage;
}

bool parse_long(const char *text, long low, long high, long *value) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long parsed = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

struct options {
  const char *config = "/etc/nfs.conf";
  int verbosity = 0;
  const char *plugin = XLATOR_STATIC_DEFAULT_PLUGIN;
  bool syslog = false;
};

// The fixed line for a negative result of the plug-in; what the tool knows beyond the error
// number follows it on lines of their own.
int plugin_failure(std::string_view command, int result) {
  message("%.*s: %s", static_cast<int>(command.size()), command.data(), strerror(-result));
  return exit_failed;
}

bool file_exists(const char *path) {
  struct stat status {};
  return stat(path, &status) == 0 || errno != ENOENT;
}

// A file under /etc/ may be stood in for by its variant under /usr, which the library reads too.
bool configuration_missing(const char *path) {
  if (file_exists(path)) return false;
  kitbox::unique_malloc<char> variant(conf_usr_variant(path));
  return !variant || !file_exists(variant.get());
}

xlator_operations *load_plugin(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    message("cannot load %s: %s", path, dlerror());
    return nullptr;
  }
  auto init = reinterpret_cast<xlator_plugin_init_function>(dlsym(handle, "libxlator_plugin_init"));
  if (init == nullptr) {
    message("%s: no libxlator_plugin_init: %s", path, dlerror());
    return nullptr;
  }
  return init();
}

// The reverse lookups grow the buffer until the principal fits.
int print_principal(int (*lookup)(unsigned, const char *, char *, size_t), std::string_view command,
                    unsigned id) {
  for (size_t size = 256;; size *= 2) {
    std::vector<char> name(size);
    int result = lookup(id, nullptr, name.data(), name.size());
    if (result == -ERANGE && size < (size_t{1} << 20)) continue;
    if (result < 0) return plugin_failure(command, result);
    printf("%s\n", name.data());
    return 0;
  }
}

// Checks a mapping command's arguments: 0, with the id or the groups' capacity where the command
// takes one, or the status of the usage error.
int mapping_arguments(std::string_view command, const std::vector<const char *> &args, long *number,
                      long *max_groups) {
  auto arity = [&](size_t low, size_t high) { return args.size() >= low && args.size() <= high; };
  if (command == "user" || command == "group") {
    if (!arity(1, 1)) return usage("user and group take one NAME");
  } else if (command == "principal") {
    if (!arity(2, 2)) return usage("principal takes MECH NAME");
  } else if (command == "groups") {
    // No process can be in more groups than the kernel allows; a larger capacity only costs memory.
    if (!arity(2, 3) || (args.size() == 3 && !parse_long(args[2], 0, NGROUPS_MAX, max_groups)))
      return usage("groups takes MECH NAME [MAX]");
  } else if (!arity(1, 1) || !parse_long(args[0], 0, UINT32_MAX, number)) {
    return usage("uid and gid take one decimal id");
  }
  return 0;
}

// groups MECH NAME: the gids, blank-separated, or what stood in the way.
int print_groups(const xlator_operations *plugin, std::string_view command,
                 const std::vector<const char *> &args, long max_groups) {
  std::vector<gid_t> groups(static_cast<size_t>(max_groups) + 1);
  int count = static_cast<int>(max_groups);
  int result = plugin->principal_to_groups(args[0], args[1], groups.data(), &count);
  if (result == -ERANGE && count > max_groups) {
    // The plug-in leaves the number of groups it needed in the count.
    plugin_failure(command, result);
    message("groups: %d entries needed, MAX is %ld", count, max_groups);
    return exit_failed;
  }
  if (result < 0) return plugin_failure(command, result);
  if (result == 0) {
    std::string line;
    for (int i = 0; i < count; ++i)
      line += (i == 0 ? "" : " ") + std::to_string(groups[static_cast<size_t>(i)]);
    printf("%s\n", line.c_str());
  }
  return 0;
}

// user NAME, group NAME, principal MECH NAME: the ids, or what stood in the way.
int print_ids(const xlator_operations *plugin, std::string_view command,
              const std::vector<const char *> &args) {
  int result = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (command == "user") {
    if ((result = plugin->user_to_uid(args[0], &uid)) == 0) printf("%u\n", static_cast<unsigned>(uid));
  } else if (command == "group") {
    if ((result = plugin->group_to_gid(args[0], &gid)) == 0) printf("%u\n", static_cast<unsigned>(gid));
  } else if ((result = plugin->principal_to_ids(args[0], args[1], &uid, &gid)) == 0) {
    printf("%u %u\n", static_cast<unsigned>(uid), static_cast<unsigned>(gid));
  }
  return result < 0 ? plugin_failure(command, result) : 0;
}

int run_mapping(const options &settings, std::string_view command, const std::vector<const char *> &args) {
  long number = 0;
  long max_groups = 64;
  if (int status = mapping_arguments(command, args, &number, &max_groups); status != 0) return status;
  idmap_verbosity = settings.verbosity;
  xlator_conf_path = const_cast<char *>(settings.config);
  xlator_operations *plugin = load_plugin(settings.plugin);
  if (plugin == nullptr) return exit_failed;
  if (int result = plugin->init(); result < 0) return plugin_failure(command, result);
  if (command == "groups") return print_groups(plugin, command, args, max_groups);
  if (command == "uid" || command == "gid")
    return print_principal(command == "uid" ? plugin->uid_to_principal : plugin->gid_to_principal, command,
                           static_cast<unsigned>(number));
  return print_ids(plugin, command, args);
}

int run_configuration(const options &settings, std::string_view command, std::vector<const char *> args) {
  const char *subsection = nullptr;
  if (command != "dump" && args.size() >= 2 && strcmp(args[0], "-s") == 0) {
    subsection = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  size_t wanted = command == "dump" ? 0 : command == "set" ? 3 : 2;
  if (args.size() != wanted || (command == "dump" && subsection != nullptr))
    return usage("wrong number of arguments");
  if (command == "dump") {
    conf_setup(settings.config);
    conf_report(stdout);
    return 0;
  }
  if (command == "get") {
    conf_setup(settings.config);
    const char *value = conf_lookup(args[0], subsection, args[1]);
    if (value == nullptr) {
      if (subsection == nullptr)
        message("get: %s is not set in [%s]", args[1], args[0]);
      else
        message("get: %s is not set in [%s \"%s\"]", args[1], args[0], subsection);
      return exit_failed;
    }
    printf("%s\n", value);
    return 0;
  }
  const char *value = command == "set" ? args[2] : nullptr;
  return conf_write(settings.config, args[0], subsection, args[1], value) == 0 ? 0 : exit_failed;
}

void print_version() { printf("xlator-static (kitbox) %s\n", XLATOR_STATIC_VERSION); }

// Options; getopt's own messages would carry the full path the tool was started with.
int parse_options(int argc, char **argv, options &settings, bool &done) {
  enum { option_syslog = 256, option_version };
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"syslog", no_argument, nullptr, option_syslog},
      {"version", no_argument, nullptr, option_version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int option;
  long number = 0;
  while ((option = getopt_long(argc, argv, "+:hc:v:p:", long_options, nullptr)) != -1) {
    switch (option) {
      case 'c':
        settings.config = optarg;
        break;
      case 'v':
        if (!parse_long(optarg, INT_MIN, INT_MAX, &number)) return usage("VERBOSITY must be a whole number");
        settings.verbosity = static_cast<int>(number);
        break;
      case 'p':
        settings.plugin = optarg;
        break;
      case option_syslog:
        settings.syslog = true;
        break;
      case 'h':
        fputs(usage_text, stdout);
        done = true;
        return 0;
      case option_version:
        print_version();
        done = true;
        return 0;
      case ':':
        return usage("option %s needs an argument", argv[optind - 1]);
      default:
        if (strncmp(argv[optind - 1], "--", 2) == 0) return usage("unknown option %s", argv[optind - 1]);
        return usage("unknown option -%c", optopt);
    }
  }
  if (optind >= argc) return usage("no COMMAND");
  return 0;
}

bool is_mapping_command(std::string_view command) {
  return command == "user" || command == "group" || command == "principal" || command == "groups" ||
         command == "uid" || command == "gid";
}

bool is_configuration_command(std::string_view command) {
  return command == "dump" || command == "get" || command == "set" || command == "unset";
}

}  // namespace

int main(int argc, char **argv) {
  options settings;
  bool done = false;
  if (int status = parse_options(argc, argv, settings, done); status != 0 || done)
    return done && fflush(stdout) != 0 ? exit_failed : status;
  log_open(program_invocation_short_name);
  if (!settings.syslog) log_to_syslog(0);
  std::string_view command = argv[optind];
  std::vector<const char *> args(argv + optind + 1, argv + argc);
  // set and unset name a missing file themselves, as they create it or leave it be.
  const bool missing = command != "set" && command != "unset" && configuration_missing(settings.config);
  int status;
  if (is_mapping_command(command))
    status = run_mapping(settings, command, args);
  else if (is_configuration_command(command))
    status = run_configuration(settings, command, args);
  else
    status = usage("unknown COMMAND");
  if (missing && status != exit_usage)
    message("warning: configuration file %s does not exist", settings.config);
  if (fflush(stdout) != 0 && status == 0) {
    message("write error: %s", strerror(errno));
    status = exit_failed;
  }
  return status;
}
