// The install program: parses and validates the command line, resolves owner, group and modes,
// picks the invocation form and drives the per-file step over the operands.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "install/backup.h"
#include "install/copy.h"
#include "install/copy_options.h"
#include "kitbox/error.h"
#include "kitbox/fd_util.h"
#include "kitbox/i18n.h"
#include "kitbox/install_dir.h"
#include "install/install_file.h"
#include "kitbox/mkancesdirs.h"
#include "install/mode.h"
#include "install/owner.h"
#include "kitbox/package_info.h"
#include "kitbox/quote.h"
#include "kitbox/savewd.h"
#include "install/settings.h"
#include "install/staging.h"
#include "kitbox/start_up.h"
#include "kitbox/unique_malloc.h"
#include "install/usage.h"
#include "kitbox/version_text.h"
#include "kitbox/xalloc.h"

namespace {

constexpr const char *install_version = "9.11";

// Process-wide, so that what they own (the created-destinations set, the strip program's name)
// stays reachable until the process ends.
install_settings process_settings;
copy_options process_copy_options;

// Values above CHAR_MAX cannot collide with the option letters that getopt_long returns for the
// short forms.
enum long_only_option : int {
  debug_option = CHAR_MAX + 1,
  preserve_context_option,
  strip_program_option,
  help_option,
  version_option,
};

// Where a long option has a letter, its entry returns that letter, so both forms share one case in
// parse_options.
const option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"debug", no_argument, nullptr, debug_option},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, preserve_context_option},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, strip_program_option},
    {"suffix", required_argument, nullptr, 'S'},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void print_version() {
  print_version_text(stdout, "install", package_name, install_version, _("the Orchard kitbox developers"),
                     static_cast<const char *>(nullptr));
  std::exit(EXIT_SUCCESS);
}

// Takes an option that sets the installer's own settings; false for any other.
bool take_settings_option(int c, install_settings &settings) {
  switch (c) {
    case 'b':
      settings.backup_requested = true;
      if (optarg) settings.backup_control = optarg;
      return true;
    case 'C':
      settings.compare_before_copy = true;
      return true;
    case 'd':
      settings.directory_mode_operation = true;
      return true;
    case 'D':
      settings.create_leading = true;
      return true;
    case 'g':
      settings.group_spec = optarg;
      return true;
    case 'm':
      settings.mode_text = optarg;
      return true;
    case 'o':
      settings.owner_spec = optarg;
      return true;
    case 's':
      settings.strip_after_copy = true;
      return true;
    case strip_program_option:
      settings.strip_command = xstrdup(optarg);
      settings.strip_command_given = true;
      return true;
    case 'S':
      settings.backup_suffix_option = optarg;
      settings.backup_requested = true;
      return true;
    case 't':
      if (settings.target_dir_name) error(EXIT_FAILURE, 0, "%s", _("multiple target directories specified"));
      settings.target_dir_name = optarg;
      return true;
    case 'T':
      settings.treat_dest_as_file = true;
      return true;
    default:
      return false;
  }
}

void parse_options(int argc, char **argv, install_settings &settings, copy_options &options) {
  int c;
  while ((c = getopt_long(argc, argv, "bcCsDdg:m:o:pt:TvS:Z", long_options, nullptr)) != -1) {
    if (take_settings_option(c, settings)) continue;
    switch (c) {
      case 'c':
        break;
      case 'p':
        options.preserve_timestamps = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case debug_option:
        options.verbose = options.debug = true;
        break;
      case 'Z':
        if (optarg)
          error(0, 0, "%s", _("warning: ignoring --context; it requires an SELinux-enabled kernel"));
        break;
      case preserve_context_option:
        error(0, 0, "%s", _("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
        break;
      case help_option:
        usage(EXIT_SUCCESS);
      case version_option:
        print_version();
      default:
        usage(EXIT_FAILURE);
    }
  }
}

backup_type chosen_backup_type(const install_settings &settings) {
  if (!settings.backup_requested) return no_backups;
  // The option's word wins over the environment, and an empty one counts as not given. With -b
  // alone and VERSION_CONTROL unset, the result is numbered_existing_backups.
  if (settings.backup_control && *settings.backup_control)
    return parse_backup_type(_("backup type"), settings.backup_control);
  const char *from_environment = std::getenv("VERSION_CONTROL");
  if (from_environment && *from_environment) return parse_backup_type("$VERSION_CONTROL", from_environment);
  return numbered_existing_backups;
}

void check_operand_count(const install_settings &settings, char **operands, int count) {
  // With -t or -d one operand suffices, otherwise a source and a destination are needed. Passing
  // this check lets choose_target read operands[count - 1].
  bool takes_one = settings.target_dir_name || settings.directory_mode_operation;
  if (count > (takes_one ? 0 : 1)) return;
  if (count == 0) usage_error("%s", _("missing file operand"));
  usage_error(_("missing destination file operand after %s"), quote_file(operands[0]));
}

// Decides the invocation form; returns the number of operands left to install (a last operand
// that is the target directory is taken off the list).
int choose_target(install_settings &settings, char **operands, int count) {
  if (settings.treat_dest_as_file) {
    if (settings.target_dir_name)
      error(EXIT_FAILURE, 0, "%s",
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (count > 2) usage_error(_("extra operand %s"), quote_file(operands[2]));
    settings.target_dir_fd = AT_FDCWD;
    return count;
  }
  if (settings.target_dir_name) {
    settings.target_dir_fd = open_dir_operand(settings.target_dir_name);
    if (settings.target_dir_fd == -1 && !(settings.create_leading && errno == ENOENT))
      error(EXIT_FAILURE, errno, _("failed to access %s"), quote_file(settings.target_dir_name));
    return count;
  }
  if (settings.directory_mode_operation) {
    settings.target_dir_fd = AT_FDCWD;
    return count;
  }
  const char *last = operands[count - 1];
  int fd = open_dir_operand(last);
  if (fd != -1) {
    settings.target_dir_name = last;
    settings.target_dir_fd = fd;
    return count - 1;
  }
  if (count > 2) error(EXIT_FAILURE, errno, _("target %s"), quote_file(last));
  settings.target_dir_fd = AT_FDCWD;
  return count;
}

void resolve_modes(install_settings &settings) {
  if (!settings.mode_text) return;
  kitbox::unique_malloc<mode_change> changes(compile_mode(settings.mode_text));
  if (!changes) error(EXIT_FAILURE, 0, _("invalid mode %s"), quote_locale(settings.mode_text));
  settings.file_mode = adjust_mode(0, false, changes.get(), nullptr);
  settings.directory_mode = adjust_mode(0, true, changes.get(), &settings.directory_mode_mentioned);
}

void check_strip_and_compare(const install_settings &settings) {
  if (settings.strip_command_given && !settings.strip_after_copy)
    error(0, 0, "%s", _("WARNING: ignoring --strip-program option as -s option was not specified"));
  if (!settings.compare_before_copy) return;
  if (settings.strip_after_copy)
    usage_error("%s", _("options --compare (-C) and --strip are mutually exclusive"));
  if ((settings.file_mode & ~(S_IFMT | 0777)) != 0)
    error(0, 0, "%s",
          _("the --compare (-C) option is ignored when you specify a mode with non-permission "
            "bits"));
}

void resolve_owner_and_group(install_settings &settings) {
  // A name that cannot be resolved is fatal here, before any file has been touched; without the
  // option the id keeps its initial value.
  if (settings.owner_spec && !resolve_user(settings.owner_spec, &settings.file_owner))
    error(EXIT_FAILURE, 0, _("invalid user %s"), quote_file(settings.owner_spec));
  if (settings.group_spec && !resolve_group(settings.group_spec, &settings.file_group))
    error(EXIT_FAILURE, 0, _("invalid group %s"), quote_file(settings.group_spec));
}

// An empty name counts as relative.
bool is_relative(const char *name) { return name[0] != '/'; }

// True in a parent whose child process is doing the work; make_directories then skips its own
// calls until savewd_restore brings back a status.
bool saver_delegated(const savewd &wd) { return wd.state == savewd::forking && wd.val.child > 0; }

// Relative operands before the last one need the working directory back after each; the
// last relative one and the absolute ones after it can leave it wherever they end.
int make_directories(const install_settings &settings, const copy_options &options, char **operands,
                     int count) {
  const install_dir_options dir_options{settings.directory_mode, settings.directory_mode_mentioned,
                                        settings.file_owner, settings.file_group, options.verbose};
  // For operands a, /b, c, /d this ends at 2: the first loop handles a and /b, the last one c and
  // /d. It becomes -1 when all are absolute, and the first loop is skipped.
  int last_relative = count - 1;
  while (last_relative >= 0 && !is_relative(operands[last_relative])) --last_relative;

  savewd wd;
  savewd_init(&wd);
  int status = EXIT_SUCCESS;
  int i = 0;
  for (; i < last_relative; ++i) {
    if (!saver_delegated(wd)) {
      int made = make_install_dir(operands[i], &wd, dir_options);
      // The status only rises, so one failure survives later successes.
      if (made > status) status = made;
    }
    // An absolute operand does not depend on the working directory, so the way back is taken only
    // before a relative one.
    if (is_relative(operands[i + 1])) {
      bool delegated = saver_delegated(wd);
      int restored = savewd_restore(&wd, status);
      if (restored < 0) {
        // A lost way back fails the later relative operands with its own message; a child that
        // cannot be waited for (child exits discarded) would otherwise fail silently.
        if (delegated) error(0, errno, _("cannot create directory %s"), quote_file(operands[i]));
        restored = EXIT_FAILURE;
      }
      if (restored > status) status = restored;
    }
  }
  // A saver that lost the way back keeps its error until the end, so that the remaining
  // relative operands fail with it instead of being made below the wrong directory.
  bool way_back_lost = wd.state == savewd::error_state;
  // The saver can be released before the final operands, because none of them needs the way back.
  if (!way_back_lost) savewd_finish(&wd);
  for (; i < count; ++i) {
    int made = make_install_dir(operands[i], &wd, dir_options);
    if (made > status) status = made;
  }
  if (way_back_lost) savewd_finish(&wd);
  return status;
}

int install_to_file(const install_settings &settings, const copy_options &options, const char *source,
                    const char *destination) {
  if (settings.create_leading && !make_parents_keeping_wd(destination, options.verbose)) return EXIT_FAILURE;
  return install_file_to_file(settings, options, source, destination) ? EXIT_SUCCESS : EXIT_FAILURE;
}

int install_into_target(install_settings &settings, copy_options &options, char **sources, int count) {
  // Without two sources of one name, no source can meet a file made earlier in this run.
  if (sources_may_meet(sources, count)) options.created_set = dest_created_set_create();
  int status = EXIT_SUCCESS;
  for (int i = 0; i < count; ++i)
    if (!install_into_directory(settings, options, sources[i], i)) status = EXIT_FAILURE;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  start_utility(argv[0], EXIT_FAILURE, close_streams_at_exit_with_stdin);
  // An "ignore" disposition inherited from the caller would discard the exit statuses of the
  // strip program and of the directory saver's child processes.
  std::signal(SIGCHLD, SIG_DFL);

  install_settings &settings = process_settings;
  copy_options &options = process_copy_options;
  options = install_copy_defaults();
  // Every file and directory gets exactly the mode bits asked for.
  settings.caller_umask = umask(0);
  parse_options(argc, argv, settings, options);

  if (settings.directory_mode_operation && settings.strip_after_copy)
    error(EXIT_FAILURE, 0, "%s", _("the strip option may not be used when installing a directory"));
  if (settings.directory_mode_operation && settings.target_dir_name)
    error(EXIT_FAILURE, 0, "%s", _("target directory not allowed when installing a directory"));

  options.backup_type = chosen_backup_type(settings);
  choose_backup_suffix(settings.backup_suffix_option);

  char **operands = argv + optind;
  int count = argc - optind;
  check_operand_count(settings, operands, count);
  count = choose_target(settings, operands, count);
  resolve_modes(settings);
  check_strip_and_compare(settings);
  resolve_owner_and_group(settings);

  if (settings.directory_mode_operation) return make_directories(settings, options, operands, count);
  // An interrupted installation leaves no half-made file under a name of its own.
  remove_staging_on_signals();
  if (!settings.target_dir_name) return install_to_file(settings, options, operands[0], operands[1]);
  return install_into_target(settings, options, operands, count);
}
