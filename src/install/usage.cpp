#include "install/usage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kitbox/error.h"
#include "kitbox/help_trailer.h"
#include "kitbox/i18n.h"
#include "kitbox/option_help.h"
#include "kitbox/unique_malloc.h"

namespace {

// Fixed key passed to the option and trailer printers; the usage lines show
// program_invocation_name instead, which follows how the program was started.
constexpr const char *command_name = "install";

// N_ only marks a string for the message catalogue, since a static initializer cannot call the
// translator; the lookup happens with _() when the entry is printed. An entry's continuation lines
// belong to the same string, so a translator sees the whole description and the catalogue key
// changes with any edit to it.
const char *const option_entries[] = {
    N_("      --backup[=CONTROL]  keep a backup of every destination that is replaced\n"),
    N_("  -b                      like --backup, but takes no argument\n"),
    N_("  -c                      accepted and ignored\n"),
    N_("  -C, --compare           leave a destination untouched when it already has the\n"
       "                            source's content and the wanted mode, owner and group\n"),
    N_("  -d, --directory         take every operand as a directory to create, together\n"
       "                            with its missing parents\n"),
    N_("  -D                      create the missing leading directories of DEST, or the\n"
       "                            missing -t DIRECTORY, before installing into it\n"),
    N_("  -g, --group=GROUP       give installed files this group, by name or number\n"),
    N_("  -m, --mode=MODE         give installed files this mode, octal or symbolic (the\n"
       "                            symbolic form starts from no permissions);\n"
       "                            the default is rwxr-xr-x\n"),
    N_("  -o, --owner=OWNER       give installed files this owner, by name or number\n"),
    N_("  -p, --preserve-timestamps  give each copy the access and modification times of\n"
       "                            its source\n"),
    N_("  -s, --strip             run the strip program on every installed file\n"),
    N_("      --strip-program=PROGRAM  the program -s runs\n"),
    N_("  -S, --suffix=SUFFIX     end simple backup names with SUFFIX\n"),
    N_("  -t, --target-directory=DIRECTORY  install every SOURCE into DIRECTORY\n"),
    N_("  -T, --no-target-directory  DEST names the file to make, never a directory\n"),
    N_("  -v, --verbose           name every file and directory as it is made\n"),
    N_("      --debug             like --verbose, and tell how each file's data was copied\n"),
    N_("      --preserve-context  accepted; security labels are not supported\n"),
    N_("  -Z, --context[=CTX]     accepted; security labels are not supported\n"),
    N_("      --help        show this help and exit\n"),
    N_("      --version     show the version and exit\n"),
};

// Marked and translated in the same way as the option entries. Each row gives two spellings of one
// backup kind.
const char *const control_word_entries[] = {
    N_("  none, off       make no backups, even when asked for\n"),
    N_("  numbered, t     make numbered backups\n"),
    N_("  existing, nil   numbered when numbered backups exist already, simple otherwise\n"),
    N_("  simple, never   always make simple backups\n"),
};

// Everything here goes to standard output, so that help which was asked for can be piped or
// redirected.
void print_help() {
  const char *program = program_invocation_name;
  std::printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"), program);
  std::printf(_("  or:  %s [OPTION]... SOURCE... DIRECTORY\n"), program);
  std::printf(_("  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"), program);
  std::printf(_("  or:  %s [OPTION]... -d DIRECTORY...\n"), program);
  std::fputs(_("\n"
               "Copy SOURCE to DEST, or every SOURCE into DIRECTORY, and give each copy an\n"
               "exact mode, owner and group in one step. With -d, create every DIRECTORY\n"
               "instead, with all its missing parents.\n"
               "\n"
               "An argument that a long option requires is required by its short form too.\n"
               "\n"),
             stdout);
  // Each entry is looked up separately, so one without a translation appears in the original
  // language while the others stay translated.
  for (const char *entry : option_entries) print_option_help(command_name, _(entry));
  std::fputs(_("\n"
               "Simple backups end with a suffix: '~', unless --suffix or SIMPLE_BACKUP_SUFFIX\n"
               "gives another. The kind of backup comes from --backup=CONTROL, or else from\n"
               "VERSION_CONTROL; its words (or unambiguous beginnings of them) are:\n"
               "\n"),
             stdout);
  for (const char *entry : control_word_entries) print_option_help(command_name, _(entry));
  print_help_trailer(command_name);
}

}  // namespace

// The hint goes to standard error, which keeps it out of any captured output of a failed command.
void usage(int status) {
  if (status == 0)
    print_help();
  else
    std::fprintf(stderr, _("Try '%s --help' for more information.\n"), program_invocation_name);
  // exit, unlike _exit, runs the registered exit handlers and flushes the help text still buffered
  // in stdout.
  std::exit(status);
}

void usage_error(const char *format, ...) {
  {
    char *text;
    std::va_list arguments;
    va_start(arguments, format);
    int length = vasprintf(&text, format, arguments);
    va_end(arguments);
    if (length < 0) report_out_of_memory();
    // Freed before usage, which does not return.
    kitbox::unique_malloc<char> message(text);
    error(0, 0, "%s", message.get());
  }
  usage(1);
}
