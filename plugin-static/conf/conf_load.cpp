// Reading configuration files: the whole-file read under a shared lock, the in-place line parser
// with sections, continuations, quoting and includes, and the main-file / drop-in directory load.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "kitbox/unique_fd.h"
#include "kitbox/unique_malloc.h"
#include "xlator/conf.h"
#include "xlator/log.h"
#include "conf_file.h"
#include "conf_internal.h"
#include "conf_saved.h"
#include "conf_syntax.h"
#include "malloc_array.h"

namespace {

constexpr size_t max_path = 4096;
char system_root[1024];

// What one load may read through includes: it stops including once it has read this many files or
// bytes, so that files which include one another many times over (each including the next twice,
// say) cost no more than a large file would.
constexpr int max_include_files = 4096;
constexpr size_t max_include_mib = 64;
constexpr size_t max_include_bytes = max_include_mib << 20;

struct include_budget {
  int files = 0;
  size_t bytes = 0;
  bool spent = false;  // said so once; every later include of the load is refused quietly
};

// One file being parsed. The files of an include chain are kept as a stack on the heap and parsed
// in one loop, so that the call stack stays the same however deep includes nest.
struct parse_frame {
  char *text;  // owned, except the first frame's
  char *end;   // where the usable text ends: its end, or its first NUL byte
  char *nul;   // the first NUL byte, or null
  char *line;  // the logical line being collected
  char *cursor;
  int line_number;
  char *file_name;  // owned, except the first frame's
  char *section;    // this file's section state, owned
  char *subsection;
  dev_t device;  // identity, for refusing an include of a file being parsed
  ino_t inode;
  bool identified;
};

char *copy_lowered(const char *start, const char *end) {
  char *copy = strndup(start, static_cast<size_t>(end - start));
  if (copy != nullptr)
    for (char *c = copy; *c != '\0'; ++c) *c = static_cast<char>(conf_fold(static_cast<unsigned char>(*c)));
  return copy;
}

void replace(char **slot, char *text) {
  free(*slot);
  *slot = text;
}

struct parse_state {
  int transaction;
  include_budget *budget;
  conf_probe *probe = nullptr;         // set: assignments are weighed against it instead of queued
  conf_section_key section_key{};      // of the current section, renewed when the section changes
  malloc_array<parse_frame> frames{};  // the file being parsed last, the files including it before

  parse_frame &current() { return frames[frames.size() - 1]; }
  const parse_frame &current() const { return frames[frames.size() - 1]; }
  const char *file_name() const { return current().file_name; }
};

// A probe reads quietly: its line numbers are those of a text not yet written.
void parse_warning(const parse_state &state, const char *format, ...) __attribute__((format(printf, 2, 3)));
void parse_warning(const parse_state &state, const char *format, ...) {
  if (state.probe != nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  log_vmessage(log_kind_warning, format, arguments);
  va_end(arguments);
}

// Where a line of the parse is: its file, its (logical) line number and, in the text the probe
// started with, its offset.
void probe_place(const parse_state &state, const char *line, int line_number, conf_probe_place *place) {
  free(place->file);
  place->file = strdup(state.file_name());
  if (place->file == nullptr) state.probe->incomplete = true;
  place->line = line_number;
  place->in_text = state.frames.size() == 1;
  place->offset = static_cast<size_t>(line - state.current().text);
}

// The table's rules for one binding: an assignment of it sets it; one without a subsection also
// replaces it in every subsection, which hides a subsection's binding set before it.
void probe_assignment(const parse_state &state, const char *line, int line_number, const char *tag,
                      const char *value) {
  conf_probe &probe = *state.probe;
  if (!conf_same_name(state.current().section, probe.section) || !conf_same_name(tag, probe.tag)) return;
  const char *subsection = state.current().subsection;
  if (subsection != nullptr && (probe.subsection == nullptr || !conf_same_name(subsection, probe.subsection)))
    return;
  free(probe.value);
  probe.value = nullptr;
  probe.hidden = subsection == nullptr && probe.subsection != nullptr;
  if (!probe.hidden && (probe.value = strdup(value)) == nullptr) probe.incomplete = true;
  probe_place(state, line, line_number, &probe.decided_at);
}

// A probe runs under the exclusive lock of the file it edits; waiting without end for the lock of a
// file it includes could wait for an editor of that file that waits for this one.
bool lock_file(int fd, int operation, conf_probe *probe) {
  if (probe == nullptr) return flock(fd, operation) == 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    usleep(10 * 1000);
  }
  probe->incomplete = true;
  return false;
}

// The file at path opened for reading, or none (after the reader's warning) when it is missing
// or not a regular file; a directory gets the warning of a failed open.
kitbox::unique_fd open_for_reading(const char *path) {
  int fd = -1;
  mode_t type = 0;
  switch (conf_open_regular(path, O_RDONLY, &fd, &type)) {
    case conf_open_status::missing:
      return {};
    case conf_open_status::not_regular:
      if (type != S_IFDIR) {
        log_warning("conf_readfile: \"%s\" is not a regular file, skipped", path);
        return {};
      }
      [[fallthrough]];
    case conf_open_status::failed:
      log_warning("conf_readfile: open (\"%s\", O_RDONLY) failed", path);
      return {};
    case conf_open_status::opened:
      break;
  }
  return kitbox::unique_fd(fd);
}

// With the file's shared lock held: whether a copy beside it holds the text from before an
// interrupted edit, which is then what is read. A reader never writes: the next edit, under the
// exclusive lock, puts the old text back.
bool take_text_before_edit(const char *path, int fd, conf_whole_file *file) {
  conf_recovery recovery;
  conf_saved_state saved = conf_recover(path, fd, "conf_readfile", &recovery);
  if (saved == conf_saved_state::recovered) {
    log_warning("conf_readfile: \"%s\" holds an interrupted edit; the text from before it is read from \"%s\"",
                path, recovery.copy_name.get());
    file->text = std::move(recovery.old_text);
    file->length = recovery.old_length;
  } else if (saved == conf_saved_state::stale) {
    log_warning("conf_readfile: \"%s\" was changed after the edit that left \"%s\" was cut short; the file is "
                "read as it is and both are left alone",
                path, recovery.copy_name.get());
  }
  return saved == conf_saved_state::recovered;
}

// The file's own text, with the reader's warnings; one longer than most is not read (*too_long,
// where the caller asks).
bool read_own_text(int fd, size_t most, conf_whole_file *file, bool *too_long) {
  switch (conf_read_whole(fd, too_long != nullptr ? most : SIZE_MAX, file)) {
    case conf_read_status::read:
      return true;
    case conf_read_status::too_long:
      *too_long = true;
      return false;
    case conf_read_status::no_size:
      log_warning("conf_readfile: unable to determine file size: %s", strerror(errno));
      return false;
    case conf_read_status::no_memory:
      log_warning("conf_readfile: malloc (%lu) failed", static_cast<unsigned long>(file->length));
      return false;
    case conf_read_status::failed:
      log_warning("conf_readfile: read (%d, %p, %lu) failed", fd, static_cast<void *>(file->text.get()),
                  static_cast<unsigned long>(file->length));
      return false;
  }
  return false;
}

// The whole file, NUL-terminated, and its size; only regular files are read. A file longer than
// most is not read: null, with *too_long set and *length its size.
char *read_file(const char *path, size_t *length, conf_probe *probe = nullptr, size_t most = SIZE_MAX,
                bool *too_long = nullptr) {
  kitbox::unique_fd fd = open_for_reading(path);
  if (!fd) return nullptr;
  if (!lock_file(fd.get(), LOCK_SH, probe)) {
    log_warning("conf_readfile: attempt to grab read lock failed: %s", strerror(errno));
    return nullptr;
  }
  conf_whole_file file;
  bool read = take_text_before_edit(path, fd.get(), &file) || read_own_text(fd.get(), most, &file, too_long);
  if (read || (too_long != nullptr && *too_long)) *length = file.length;
  return read ? file.text.release() : nullptr;
}

void parse_header(parse_state &state, char *line, int line_number) {
  parse_frame &frame = state.current();
  replace(&frame.section, nullptr);
  replace(&frame.subsection, nullptr);
  state.section_key = {};  // the next section's copy may reuse the freed one's address
  conf_header header = conf_scan_header(line, line + strlen(line));
  if (header.status == conf_header_status::no_bracket) {
    parse_warning(state, "config error at %s:%d: non-matched ']', ignoring until next section",
                  frame.file_name, line_number);
    return;
  }
  frame.section = copy_lowered(header.section, header.section_end);
  if (frame.section == nullptr) {
    parse_warning(state, "config error at %s:%d:malloc failed", frame.file_name, line_number);
    return;
  }
  if (header.status == conf_header_status::no_quote) {
    parse_warning(state, "config error at %s:%d: non-matched '\"', ignoring until next section",
                  frame.file_name, line_number);
    return;
  }
  if (header.subsection == nullptr) return;
  frame.subsection =
      strndup(header.subsection, static_cast<size_t>(header.subsection_end - header.subsection));
  if (frame.subsection == nullptr)
    parse_warning(state, "config error at %s:%d: malloc failed", frame.file_name, line_number);
}

// A frame for text read from file_name (both owned), starting in the given section state (owned).
parse_frame make_frame(char *text, size_t length, char *file_name, char *section, char *subsection) {
  char *nul = static_cast<char *>(memchr(text, '\0', length));
  return {
      text, nul != nullptr ? nul : text + length, nul, text, text, 0, file_name, section, subsection, 0, 0,
      false};
}

// Frees what an included file's frame owns (the first frame's text and name are the caller's).
void release_frame(parse_frame &frame) {
  free(frame.section);
  free(frame.subsection);
  free(frame.text);
  free(frame.file_name);
}

// Refuses an include of path because the load has reached the limit named; says so once.
bool over_budget(parse_state &state, const char *limit, const char *path, int line_number) {
  if (!state.budget->spent)
    parse_warning(state,
                  "config error at %s:%d: the includes of this load reach %s, \"%s\" and every later include "
                  "not read",
                  state.file_name(), line_number, limit, path);
  state.budget->spent = true;
  return false;
}

// Whether the load may read one more file through an include.
bool may_read_file(parse_state &state, const char *path, int line_number) {
  if (!state.budget->spent && state.budget->files < max_include_files) return true;
  char limit[32];
  snprintf(limit, sizeof limit, "%d files", max_include_files);
  return over_budget(state, limit, path, line_number);
}

// Whether the load may parse the length bytes an include has read.
bool may_parse_bytes(parse_state &state, size_t length, const char *path, int line_number) {
  if (!state.budget->spent && length <= max_include_bytes - state.budget->bytes) return true;
  char limit[32];
  snprintf(limit, sizeof limit, "%zu MiB", max_include_mib);
  return over_budget(state, limit, path, line_number);
}

// The file an include names: as given when absolute, else beside the including file; malloc'd, or
// null when memory runs out.
char *include_path(const parse_state &state, const char *value) {
  if (value[0] == '/') return strdup(value);
  kitbox::unique_malloc<char> directory_copy(strdup(state.file_name()));
  char *path = nullptr;
  if (directory_copy && asprintf(&path, "%s/%s", dirname(directory_copy.get()), value) < 0) path = nullptr;
  return path;
}

// Whether the file with this status is one of those being read, which it would then read again
// and again: says so.
bool already_being_read(parse_state &state, const struct stat &info, const char *path, int line_number) {
  for (size_t i = 0; i < state.frames.size(); ++i) {
    const parse_frame &outer = state.frames[i];
    if (outer.identified && outer.device == info.st_dev && outer.inode == info.st_ino) {
      parse_warning(state, "config error at %s:%d: include cycle: \"%s\" is already being read",
                    state.file_name(), line_number, path);
      return true;
    }
  }
  return false;
}

// Makes the included file's text (length bytes, read from path) the one parsed next, starting in
// the including file's section state.
void push_include(parse_state &state, kitbox::unique_malloc<char> text, size_t length,
                  kitbox::unique_malloc<char> path, const struct stat &info, bool identified,
                  int line_number) {
  const parse_frame &outer = state.current();
  char *section = outer.section != nullptr ? strdup(outer.section) : nullptr;
  char *subsection = section != nullptr && outer.subsection != nullptr ? strdup(outer.subsection) : nullptr;
  parse_frame inner = make_frame(text.release(), length, path.release(), section, subsection);
  inner.device = info.st_dev;
  inner.inode = info.st_ino;
  inner.identified = identified;
  if (section == nullptr || (outer.subsection != nullptr && subsection == nullptr) ||
      !state.frames.push(inner)) {
    release_frame(inner);
    parse_warning(state, "config error at %s:%d: error loading included config", state.file_name(),
                  line_number);
  }
}

// Makes the file an include names the one parsed next, until its end, after which the including
// file goes on after the include line.
void parse_include(parse_state &state, const char *value, int line_number) {
  bool optional = value[0] == '-';
  if (optional) ++value;
  auto fail = [&] {
    if (!optional)
      parse_warning(state, "config error at %s:%d: error loading included config", state.file_name(),
                    line_number);
  };
  kitbox::unique_malloc<char> path(include_path(state, value));
  if (!path) return fail();
  struct stat info {};
  bool identified = value[0] != '\0' && stat(path.get(), &info) == 0;
  if (identified && already_being_read(state, info, path.get(), line_number)) return;
  if (!may_read_file(state, path.get(), line_number)) return;
  size_t length = 0;
  bool too_long = false;  // for what is left of the budget: refused below without being read
  kitbox::unique_malloc<char> text(
      value[0] != '\0'
          ? read_file(path.get(), &length, state.probe, max_include_bytes - state.budget->bytes, &too_long)
          : nullptr);
  if (!text && !too_long) return fail();
  ++state.budget->files;
  if (!may_parse_bytes(state, length, path.get(), line_number)) return;
  state.budget->bytes += length;
  push_include(state, std::move(text), length, std::move(path), info, identified, line_number);
}

// The value of an assignment whose "=" is at equals, cut in place (NUL at *end): the text up to the
// same quote when it starts with one, else up to a comment without trailing white space. Null, after
// a warning, when its quote is not closed.
char *scan_value(parse_state &state, char *equals, int line_number, char **end) {
  char *value = equals + 1;
  while (conf_is_blank(*value)) ++value;
  if (*value == '"' || *value == '\'') {
    *end = strchr(value + 1, *value);
    if (*end == nullptr) {
      parse_warning(state, "config error at %s:%d: unmatched quotes", state.file_name(), line_number);
      return nullptr;
    }
    ++value;
  } else {
    *end = value + strcspn(value, "#;");
    while (*end > value && conf_is_white((*end)[-1])) --*end;
  }
  **end = '\0';
  return value;
}

void parse_assignment(parse_state &state, char *line, int line_number) {
  char *line_end = line + strlen(line);
  char *tag_end = const_cast<char *>(conf_scan_tag(line, line_end));
  if (tag_end == nullptr) {
    if (strspn(line, " \t") != strlen(line))
      parse_warning(state, "config error at %s:%d: line not empty and not an assignment", state.file_name(),
                    line_number);
    return;
  }
  const char *section = state.current().section;
  if (section == nullptr) {
    parse_warning(state, "config error at %s:%d: ignoring line not in a section", state.file_name(),
                  line_number);
    return;
  }
  char *equals = strchr(tag_end, '=');
  *tag_end = '\0';
  char *value_end = nullptr;
  char *value = scan_value(state, equals, line_number, &value_end);
  if (value == nullptr) return;
  if (line[0] == '\0') {
    parse_warning(state, "config error at %s:%d: missing tag in assignment", state.file_name(), line_number);
    return;
  }
  if (conf_same_name(line, "include")) {
    parse_include(state, value, line_number);
    return;
  }
  if (value[0] == '\0') return;
  if (state.probe != nullptr) {
    probe_assignment(state, line, line_number, line, value);
    return;
  }
  if (state.section_key.name != section) state.section_key = conf_make_section_key(section);
  conf_queue_set(state.transaction, state.section_key, state.current().subsection, line,
                 static_cast<size_t>(tag_end - line), value, static_cast<size_t>(value_end - value));
}

void parse_line(parse_state &state, char *line, int line_number) {
  while (conf_is_white(*line)) ++line;
  if (*line == '\0' || *line == '#' || *line == ';') return;
  if (*line == '[')
    parse_header(state, line, line_number);
  else
    parse_assignment(state, line, line_number);
}

// What is left of a file once its last line feed has been met: a NUL byte ends the text the
// reader can use, with a warning, since what follows it cannot be told apart from the end of the
// text; bytes that no line feed ends are not a line.
void finish_frame(const parse_state &state) {
  const parse_frame &frame = state.current();
  if (frame.nul != nullptr && state.probe != nullptr && state.probe->nul_at.file == nullptr)
    probe_place(state, frame.nul, frame.line_number + 1, &state.probe->nul_at);
  if (frame.nul != nullptr)
    parse_warning(state, "config error at %s:%d: NUL byte, rest of the file ignored", frame.file_name,
                  frame.line_number + 1);
  else if (frame.line != frame.end)
    parse_warning(state, "conf_parse: last line non-terminated, ignored.");
}

// Parses the files on the stack, the last one first, line by line; an include pushes the file it
// names, which is parsed to its end before the file that includes it goes on. Lines end at line
// feeds; a backslash before one joins the next physical line to this one.
void parse_frames(parse_state &state) {
  for (;;) {
    parse_frame &frame = state.current();
    char *feed =
        static_cast<char *>(memchr(frame.cursor, '\n', static_cast<size_t>(frame.end - frame.cursor)));
    if (feed == nullptr) {
      finish_frame(state);
      if (state.frames.size() == 1) return;  // the first frame's text and section state are the caller's
      release_frame(frame);
      state.frames.truncate(state.frames.size() - 1);
      state.section_key = {};
      continue;
    }
    if (feed != frame.text && feed[-1] == '\\') {
      feed[-1] = ' ';
      feed[0] = ' ';
      frame.cursor = feed + 1;
      continue;
    }
    *feed = '\0';
    char *line = frame.line;
    frame.line = frame.cursor = feed + 1;
    parse_line(state, line, ++frame.line_number);  // may push a frame: frame is not used after it
  }
}

// Parses text as the contents of file_name, in and out of the section state given, with its
// includes; an include of file_name itself is a cycle.
void parse_top(int transaction, include_budget &budget, conf_probe *probe, char *text, size_t length,
               const char *file_name, char **section, char **subsection) {
  parse_state state{transaction, &budget, probe};
  parse_frame first = make_frame(text, length, const_cast<char *>(file_name), *section, *subsection);
  struct stat info {};
  if (stat(file_name, &info) == 0) {
    first.device = info.st_dev;
    first.inode = info.st_ino;
    first.identified = true;
  }
  if (!state.frames.push(first)) {
    log_warning("conf_parse: malloc failed, \"%s\" not parsed", file_name);
    return;
  }
  parse_frames(state);
  *section = state.frames[0].section;
  *subsection = state.frames[0].subsection;
}

void parse_file_text(int transaction, include_budget &budget, char *text, size_t length,
                     const char *file_name) {
  char *section = nullptr;
  char *subsection = nullptr;
  parse_top(transaction, budget, nullptr, text, length, file_name, &section, &subsection);
  free(section);
  free(subsection);
}

bool is_candidate(const dirent *entry) {
  return entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
}

void load_main_file(const char *path, include_budget &budget) {
  int transaction = conf_new_transaction();
  size_t length = 0;
  kitbox::unique_malloc<char> text(read_file(path, &length));
  if (!text) return;
  parse_file_text(transaction, budget, text.get(), length, path);
  text.reset();
  conf_clear_bindings();
  conf_end(transaction, 1);
}

// Whether an entry of the drop-in directory is a configuration file to read, its path then in
// path (max_path bytes); a name that cannot be one is reported.
bool drop_in_path(const char *directory, size_t directory_length, const dirent *entry, char *path) {
  const char *name = entry->d_name;
  size_t length = strlen(name);
  if (!is_candidate(entry) || name[0] == '.') return false;  // not a configuration file
  if (length == 0 || directory_length + length > max_path) {
    log_warning("conf_init_dir: Too long file name: %s in %s", name, directory);
  } else if (length <= 5) {
    log_message(log_kind_general, "conf_init_dir: %s: name too short", name);
  } else if (strcmp(name + length - 5, ".conf") != 0) {
    log_message(log_kind_general, "conf_init_dir: %s: invalid file extension", name);
  } else if (static_cast<size_t>(snprintf(path, max_path, "%s/%s", directory, name)) >= max_path) {
    log_warning("conf_init_dir: file name: %s/%s too short", directory, name);
  } else {
    return true;
  }
  return false;
}

void init_dir(const char *main_path, include_budget &budget) {
  char *named = nullptr;
  if (asprintf(&named, "%s.d", main_path) < 0) {
    log_warning("conf_init_dir: malloc: %s", strerror(errno));
    return;
  }
  kitbox::unique_malloc<char> directory(named);
  dirent **entries = nullptr;
  int count = scandir(directory.get(), &entries, nullptr, versionsort);
  if (count < 0) {
    if (errno != ENOENT) log_warning("conf_init_dir: scandir %s: %s", directory.get(), strerror(errno));
    return;
  }
  kitbox::unique_malloc<dirent *> listed(entries);
  int transaction = count > 0 ? conf_new_transaction() : 0;
  bool parsed = false;
  size_t directory_length = strlen(directory.get());
  for (int i = 0; i < count; ++i) {
    kitbox::unique_malloc<dirent> entry(entries[i]);
    char path[max_path];
    size_t length = 0;
    if (!drop_in_path(directory.get(), directory_length, entry.get(), path)) continue;
    kitbox::unique_malloc<char> text(read_file(path, &length));
    if (!text) continue;
    parse_file_text(transaction, budget, text.get(), length, path);
    parsed = true;
  }
  if (parsed) conf_end(transaction, 1);
}

}  // namespace

char *conf_readfile(const char *path) {
  size_t length = 0;
  return read_file(path, &length);
}

void conf_parse(int transaction, char *text, char **section, char **subsection, const char *file_name) {
  include_budget budget;
  parse_top(transaction, budget, nullptr, text, strlen(text), file_name, section, subsection);
}

void conf_load_main_file(const char *path) {
  include_budget budget;
  load_main_file(path, budget);
}

void conf_init_dir(const char *main_path) {
  include_budget budget;
  init_dir(main_path, budget);
}

char *conf_usr_variant(const char *path) {
  char etc_prefix[max_path];
  snprintf(etc_prefix, sizeof etc_prefix, "%s/etc/", system_root);
  char *variant = nullptr;
  if (strncmp(path, etc_prefix, strlen(etc_prefix)) != 0 ||
      asprintf(&variant, "%s/usr%s", system_root, path + strlen(system_root)) < 0)
    return nullptr;
  return variant;
}

void conf_setup(const char *path) {
  conf_free_all();
  char default_path[max_path];
  if (path == nullptr) {
    snprintf(default_path, sizeof default_path, "%s/etc/nfs.conf", system_root);
    path = default_path;
  }
  include_budget budget;  // one for the whole configuration
  if (kitbox::unique_malloc<char> variant(conf_usr_variant(path)); variant) {
    load_main_file(variant.get(), budget);
    init_dir(variant.get(), budget);
  }
  load_main_file(path, budget);
  init_dir(path, budget);
}

void conf_load_buffer(const char *data, size_t length, const char *file_name) {
  kitbox::unique_malloc<char> text(static_cast<char *>(malloc(length + 1)));
  if (!text) return;
  memcpy(text.get(), data, length);
  text[length] = '\0';
  int transaction = conf_new_transaction();
  include_budget budget;
  parse_file_text(transaction, budget, text.get(), length, file_name);
  text.reset();
  conf_end(transaction, 1);
}

void conf_set_system_root(const char *root) { snprintf(system_root, sizeof system_root, "%s", root); }

void conf_probe_text(char *text, size_t length, conf_probe *probe) {
  char *section = nullptr;
  char *subsection = nullptr;
  include_budget budget;
  parse_top(0, budget, probe, text, length, probe->file_name, &section, &subsection);
  free(section);
  free(subsection);
}

void conf_probe_free(conf_probe *probe) {
  free(probe->value);
  free(probe->decided_at.file);
  free(probe->nul_at.file);
  probe->value = probe->decided_at.file = probe->nul_at.file = nullptr;
}
