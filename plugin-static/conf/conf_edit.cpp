// The editor's text transformation: one tag of a configuration text set, added or removed (or a
// comment tag in "#" mode) while every other line stays byte for byte as it was. Lines are taken
// as the reader takes them: a line feed after a backslash continues the line, headers and tags are
// found by the reader's own scanners, and new lines end the way the file's lines end.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kitbox/unique_malloc.h"
#include "xlator/conf.h"
#include "xlator/log.h"
#include "conf_internal.h"
#include "conf_syntax.h"
#include "malloc_array.h"

namespace {

// One logical line: its physical lines as they are in the file, line ends included.
struct line_ref {
  const char *text;
  size_t length;
};

// The text of a logical line as the reader parses it: continuations joined (backslash and line
// feed become two blanks) and the final line feed removed.
struct line_view {
  const char *start;
  const char *end;
};

enum class action : char { keep, replace };

const char *skip_blanks(const char *p, const char *end) {
  while (p < end && conf_is_blank(*p)) ++p;
  return p;
}

const char *skip_white(const char *p, const char *end) {
  while (p < end && conf_is_white(*p)) ++p;
  return p;
}

bool same_name(const char *start, const char *end, const char *name) {
  for (; start < end; ++start, ++name)
    if (*name == '\0' ||
        conf_fold(static_cast<unsigned char>(*start)) != conf_fold(static_cast<unsigned char>(*name)))
      return false;
  return *name == '\0';
}

bool same_prefix(const char *start, const char *end, const char *word) {
  size_t length = strlen(word);
  return static_cast<size_t>(end - start) >= length && same_name(start, start + length, word);
}

// The reader's rule: a line feed right after a backslash joins the next line to this one.
bool feed_continues(const char *text, const char *feed) { return feed != text && feed[-1] == '\\'; }

// Ended by a line feed that does not continue it.
bool terminated(const line_ref &line) {
  const char *end = line.text + line.length;
  return line.length > 0 && end[-1] == '\n' && !feed_continues(line.text, end - 1);
}

bool is_blank_view(const line_view &view) { return skip_white(view.start, view.end) == view.end; }

bool starts_with_hash(const line_view &view) {
  const char *p = skip_blanks(view.start, view.end);
  return p < view.end && *p == '#';
}

// "# Modified: ..." stamps are dropped on every rewrite.
bool is_modified_stamp(const line_view &view) {
  const char *p = skip_blanks(view.start, view.end);
  if (p == view.end || *p != '#') return false;
  p = skip_blanks(p + 1, view.end);
  if (!same_prefix(p, view.end, "modified")) return false;
  p = skip_blanks(p + 8, view.end);
  return p < view.end && *p == ':';
}

bool is_comment_tag(const line_view &view, const char *tag) {
  const char *p = skip_blanks(view.start, view.end);
  if (p == view.end || *p != '#') return false;
  const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(view.end - p)));
  if (colon == nullptr) return false;
  const char *name = skip_blanks(p + 1, colon);
  return same_name(name, conf_trim_blanks(name, colon), tag);
}

// An assignment of the tag, from its first character (leading white space skipped) on.
bool assigns(const char *start, const char *end, const char *tag) {
  const char *tag_end = conf_scan_tag(start, end);
  if (tag_end == nullptr) return false;
  if (memchr(start, '\r', static_cast<size_t>(tag_end - start)) != nullptr) {
    log_warning("conf_write: warning: malformed tag name");
    return false;
  }
  return same_name(start, tag_end, tag);
}

bool is_assignment_of(const line_view &view, const char *tag) {
  const char *p = skip_white(view.start, view.end);
  return p < view.end && strchr("[#;", *p) == nullptr && assigns(p, view.end, tag);
}

bool is_commented_assignment_of(const line_view &view, const char *tag) {
  const char *p = skip_white(view.start, view.end);
  if (p == view.end || *p != '#') return false;
  p = skip_white(p + 1, view.end);
  return p < view.end && assigns(p, view.end, tag);
}

bool is_header(const line_view &view) {
  const char *p = skip_white(view.start, view.end);
  return p < view.end && *p == '[';
}

// Whether the header line names the section and subsection, as the reader would read it.
bool header_names(const line_view &view, const char *section, const char *subsection) {
  conf_header header = conf_scan_header(skip_white(view.start, view.end), view.end);
  if (header.status == conf_header_status::no_bracket) {
    log_warning("conf_write: warning: malformed section name");
    return false;
  }
  if (header.status == conf_header_status::no_quote)
    log_warning("conf_write: warning: malformed sub-section name");  // the reader keeps the section alone
  if (!same_name(header.section, header.section_end, section)) return false;
  if (header.subsection == nullptr || subsection == nullptr) return header.subsection == subsection;
  return same_name(header.subsection, header.subsection_end, subsection);
}

// Names that the reader would split, trim or take as another kind of line are refused.
bool names_readable(const char *section, const char *subsection, const char *tag) {
  size_t section_length = strlen(section), tag_length = strlen(tag);
  const char *problem = nullptr;
  if (section_length == 0 || conf_is_white(section[0]) || section[0] == '[' ||
      conf_is_white(section[section_length - 1]) || strpbrk(section, "]\"\n\r") != nullptr)
    problem = section;
  else if (subsection != nullptr && strpbrk(subsection, "]\"\n\r") != nullptr)
    problem = subsection;
  else if (tag_length == 0 || strchr("[#;\"", tag[0]) != nullptr || conf_is_white(tag[0]) ||
           conf_is_white(tag[tag_length - 1]) || strpbrk(tag, "=\n\r") != nullptr ||
           same_name(tag, tag + tag_length, "include"))
    problem = tag;
  if (problem != nullptr)
    log_message(log_kind_error, "conf_write: the name \"%s\" cannot be written as it would not read back",
                problem);
  return problem == nullptr;
}

// A comment tag is found again by the text between "#" and the first colon, blanks trimmed.
bool comment_tag_readable(const char *tag) {
  size_t length = strlen(tag);
  if (length == 0 ||
      (!conf_is_blank(tag[0]) && !conf_is_blank(tag[length - 1]) && strpbrk(tag, ":\n\r") == nullptr))
    return true;
  log_message(log_kind_error, "conf_write: the name \"%s\" cannot be written as it would not read back", tag);
  return false;
}

class editor {
 public:
  editor(const char *section, const char *subsection, const char *tag, const char *value)
      : section_(section), subsection_(subsection), tag_(tag), value_(value) {}
  editor(const editor &) = delete;
  editor &operator=(const editor &) = delete;
  ~editor() {
    free(new_line_);
    free(header_);
    free(joined_);
  }

  bool run(const char *text, size_t length, char **out, size_t *out_length) {
    bool comment_mode = strcmp(section_, "#") == 0;
    if (comment_mode ? !comment_tag_readable(tag_) : !names_readable(section_, subsection_, tag_))
      return false;
    if (!split(text, length)) return false;
    if (comment_mode ? !edit_comments() : !edit_sections()) return false;
    return assemble(out, out_length);
  }

 private:
  // The view of a logical line; valid until the next call.
  line_view view(const line_ref &line) {
    const char *end = line.text + line.length;
    if (terminated(line)) --end;
    const char *feed =
        static_cast<const char *>(memchr(line.text, '\n', static_cast<size_t>(end - line.text)));
    if (feed == nullptr) return {line.text, end};
    size_t length = static_cast<size_t>(end - line.text);
    if (length > joined_capacity_) {
      char *grown = static_cast<char *>(realloc(joined_, length));
      if (grown == nullptr)
        return {line.text, feed};  // the first physical line alone, which still holds the names
      joined_ = grown;
      joined_capacity_ = length;
    }
    memcpy(joined_, line.text, length);
    for (size_t i = 1; i < length; ++i)
      if (joined_[i] == '\n' && joined_[i - 1] == '\\') joined_[i - 1] = joined_[i] = ' ';
    return {joined_, joined_ + length};
  }

  bool split(const char *text, size_t length) {
    const char *end = text + length;
    for (const char *p = text; p < end;) {
      const char *next = p;
      for (;;) {
        const char *feed = static_cast<const char *>(memchr(next, '\n', static_cast<size_t>(end - next)));
        next = feed != nullptr ? feed + 1 : end;
        if (feed == nullptr || !feed_continues(text, feed)) break;
      }
      line_ref line{p, static_cast<size_t>(next - p)};
      if (!is_modified_stamp(view(line))) {
        // New lines end as the first line that stays ends; the dropped stamps say nothing.
        if (lines_.size() == 0 && line.length >= 2 && terminated(line) && line.text[line.length - 2] == '\r')
          ending_ = "\r\n";
        if (!lines_.push(line)) {
          log_message(log_kind_error, "malloc error reading line");
          return false;
        }
      }
      p = next;
    }
    return true;
  }

  // A composed line holding line feeds is written as backslash-continued lines; it ends as the
  // file's lines end.
  char *compose(const char *failure, const char *format, ...) __attribute__((format(printf, 3, 4))) {
    va_list arguments;
    va_start(arguments, format);
    char *composed = nullptr;
    int length = vasprintf(&composed, format, arguments);
    va_end(arguments);
    if (length < 0) {
      log_message(log_kind_error, "%s", failure);
      return nullptr;
    }
    kitbox::unique_malloc<char> plain(composed);
    size_t inner_feeds = 0;
    for (int i = 0; i < length; ++i) inner_feeds += plain[i] == '\n';
    char *escaped =
        static_cast<char *>(malloc(static_cast<size_t>(length) + inner_feeds + strlen(ending_) + 1));
    if (escaped == nullptr) {
      log_message(log_kind_error, "malloc error composing output");
      return nullptr;
    }
    char *out = escaped;
    for (int i = 0; i < length; ++i) {
      if (plain[i] == '\n') *out++ = '\\';
      *out++ = plain[i];
    }
    strcpy(out, ending_);
    return escaped;
  }

  // The reader cuts unquoted values at '#' and ';', trims their ends and treats a leading quote or
  // a trailing backslash specially; such values are quoted so that they read back as written.
  char *compose_tag_line() {
    const char *value = value_;
    size_t length = strlen(value);
    bool needs_quotes = length > 0 && (conf_is_white(value[0]) || conf_is_white(value[length - 1]) ||
                                       strpbrk(value, "#;") != nullptr || value[0] == '"' ||
                                       value[0] == '\'' || value[length - 1] == '\\');
    const char *failure = "malloc error composing a tag line";
    if (!needs_quotes) return compose(failure, "%s = %s", tag_, value);
    if (strchr(value, '"') == nullptr) return compose(failure, "%s = \"%s\"", tag_, value);
    if (strchr(value, '\'') == nullptr) return compose(failure, "%s = '%s'", tag_, value);
    log_message(log_kind_error,
                "conf_write: the value of \"%s\" holds both quote characters and cannot be written", tag_);
    return nullptr;
  }

  char *compose_header() {
    const char *failure = "malloc error composing section header";
    if (subsection_ != nullptr) return compose(failure, "[%s \"%s\"]", section_, subsection_);
    return compose(failure, "[%s]", section_);
  }

  // A comment cannot be quoted: one ending in a backslash would swallow the line after it, one
  // ending in a carriage return would end as if the file's lines ended in CRLF.
  char *compose_comment() {
    size_t length = strlen(value_);
    if (length > 0 && (value_[length - 1] == '\\' || value_[length - 1] == '\r')) {
      log_message(
          log_kind_error,
          "conf_write: the comment \"%s\" ends in a backslash or carriage return and cannot be written",
          tag_);
      return nullptr;
    }
    const char *failure = "malloc error composing header";
    if (tag_[0] != '\0') return compose(failure, "# %s: %s", tag_, value_);
    return compose(failure, "# %s", value_);
  }

  bool emit(const char *text) { return emit(line_ref{text, strlen(text)}); }

  bool emit(const line_ref &line) {
    if (output_.push(line)) return true;
    log_message(log_kind_error, "malloc error creating outbuffer");
    return false;
  }

  bool last_line_ends_paragraph(bool hash_counts) {
    if (lines_.size() == 0) return true;
    line_view last = view(lines_[lines_.size() - 1]);
    return is_blank_view(last) || (hash_counts && starts_with_hash(last));
  }

  bool edit_comments() {
    if (value_ != nullptr && (new_line_ = compose_comment()) == nullptr) return false;
    bool matched = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (tag_[0] != '\0' && is_comment_tag(view(lines_[i]), tag_)) {
        matched = true;
        if (value_ != nullptr && !emit(new_line_)) return false;
      } else if (!emit(lines_[i])) {
        return false;
      }
    }
    if (matched || value_ == nullptr) return true;
    return (last_line_ends_paragraph(true) || emit(ending_)) && emit(new_line_);
  }

  bool edit_sections() {
    if (value_ != nullptr && (new_line_ = compose_tag_line()) == nullptr) return false;
    size_t i = 0;
    for (; i < lines_.size() && !is_header(view(lines_[i])); ++i)
      if (!emit(lines_[i])) return false;
    while (i < lines_.size()) {
      size_t start = i++;
      while (i < lines_.size() && !is_header(view(lines_[i]))) ++i;
      if (!edit_chunk(start, i)) return false;
    }
    if (written_ || value_ == nullptr) return true;
    if ((header_ = compose_header()) == nullptr) return false;
    return (last_line_ends_paragraph(false) || emit(ending_)) && emit(header_) && emit(new_line_);
  }

  bool edit_chunk(size_t start, size_t end) {
    if (!header_names(view(lines_[start]), section_, subsection_)) {
      for (size_t i = start; i < end; ++i)
        if (!emit(lines_[i])) return false;
      return true;
    }
    malloc_array<action> actions;
    for (size_t i = start; i < end; ++i)
      if (!actions.push(action::keep)) {
        log_message(log_kind_error, "malloc error creating outbuffer");
        return false;
      }
    // Every assignment of the tag in the section gets the new value: the reader keeps the last one,
    // so leaving an older duplicate below would undo the edit.
    bool found = false;
    for (size_t i = start + 1; i < end; ++i)
      if (is_assignment_of(view(lines_[i]), tag_)) {
        actions[i - start] = action::replace;
        found = true;
      }
    size_t insert_after = end;
    if (!found && !written_) {
      for (size_t i = start + 1; i < end && !found; ++i)
        if (is_commented_assignment_of(view(lines_[i]), tag_)) {
          actions[i - start] = action::replace;
          found = true;
        }
      if (!found && value_ != nullptr) {
        insert_after = end - 1;
        while (insert_after > start && starts_with_hash(view(lines_[insert_after]))) --insert_after;
        while (insert_after > start && is_blank_view(view(lines_[insert_after]))) --insert_after;
        found = true;
      }
    }
    written_ = written_ || found;
    for (size_t i = start; i < end; ++i) {
      action what = actions[i - start];
      if (what == action::keep && !emit(lines_[i])) return false;
      if (what == action::replace && value_ != nullptr && !emit(new_line_)) return false;
      if (i == insert_after && !emit(new_line_)) return false;
    }
    return true;
  }

  bool assemble(char **out, size_t *out_length) {
    size_t total = 0;
    for (size_t i = 0; i < output_.size(); ++i) total += output_[i].length + 2 * strlen(ending_);
    char *text = static_cast<char *>(malloc(total + 1));
    if (text == nullptr) {
      log_message(log_kind_error, "malloc error creating outbuffer");
      return false;
    }
    char *cursor = text;
    for (size_t i = 0; i < output_.size(); ++i) {
      const line_ref &piece = output_[i];
      memcpy(cursor, piece.text, piece.length);
      cursor += piece.length;
      // Only the file's last line can be open; text placed after it must not join it. Ending a
      // line that stops in a backslash takes a second line end with bare line feeds.
      for (line_ref written{cursor - piece.length, piece.length};
           i + 1 < output_.size() && !terminated(written); written.length += strlen(ending_)) {
        strcpy(cursor, ending_);
        cursor += strlen(ending_);
      }
    }
    *cursor = '\0';
    *out = text;
    *out_length = static_cast<size_t>(cursor - text);
    return true;
  }

  const char *section_;
  const char *subsection_;
  const char *tag_;
  const char *value_;
  const char *ending_ = "\n";
  char *new_line_ = nullptr;
  char *header_ = nullptr;
  char *joined_ = nullptr;
  size_t joined_capacity_ = 0;
  bool written_ = false;
  malloc_array<line_ref> lines_;
  malloc_array<line_ref> output_;
};

}  // namespace

int conf_edit(const char *text, size_t length, const char *section, const char *subsection, const char *tag,
              const char *value, char **out, size_t *out_length) {
  editor edit(section, subsection, tag, value);
  return edit.run(text, length, out, out_length) ? 0 : 1;
}
