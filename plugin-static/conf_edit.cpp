// The editor's text transformation: one tag of a configuration text set, added or removed (or a
// comment tag in "#" mode) while every other line stays byte for byte as it was.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "conf.h"
#include "log.h"
#include "malloc_array.h"

namespace {

// Turns the text into slices, one per line, and builds the result as a second list of slices that
// mixes untouched input lines with newly composed ones; assemble then joins that list into one
// buffer. The editor drives this: split, then edit_comments or edit_sections, then assemble. Since
// slices only point at their bytes, the input text and the composed lines must outlive the
// joining, which is why the editor owns the composed lines and frees them in its destructor. Names
// are compared without regard to case, and a failure at any step leaves the caller's output
// arguments untouched.
struct line_ref {
  const char *text;
  size_t length; // line end included
};

enum class action : char { keep, replace, drop };

bool is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p, const char *end) {
  while (p < end && is_blank(*p))
    ++p;
  return p;
}

// The lengths must agree before the characters are compared, so "port" does not match "portmap";
// the text at start need not be NUL-terminated.
bool same_name(const char *start, const char *end, const char *name) {
  size_t length = static_cast<size_t>(end - start);
  return strlen(name) == length && strncasecmp(start, name, length) == 0;
}

const char *line_end(const line_ref &line) { return line.text + line.length; }

bool is_blank_line(const line_ref &line) {
  for (const char *p = line.text; p < line_end(line); ++p)
    if (!is_white(*p))
      return false;
  return true;
}

bool starts_with_hash(const line_ref &line) {
  const char *p = skip_blanks(line.text, line_end(line));
  return p < line_end(line) && *p == '#';
}

// "# Modified: ..." stamps are dropped on every rewrite.
bool is_modified_stamp(const line_ref &line) {
  const char *end = line_end(line);
  const char *p = skip_blanks(line.text, end);
  if (p == end || *p != '#')
    return false;
  p = skip_blanks(p + 1, end);
  if (static_cast<size_t>(end - p) < 8 || strncasecmp(p, "modified", 8) != 0)
    return false;
  p = skip_blanks(p + 8, end);
  return p < end && *p == ':';
}

// Takes the text between '#' and the first colon, trimmed of blanks, as the tag: "# owner : me"
// matches owner.
bool is_comment_tag(const line_ref &line, const char *tag) {
  const char *end = line_end(line);
  const char *p = skip_blanks(line.text, end);
  if (p == end || *p != '#')
    return false;
  const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
  if (colon == nullptr)
    return false;
  const char *name = skip_blanks(p + 1, colon);
  const char *name_end = colon;
  while (name_end > name && is_blank(name_end[-1]))
    --name_end;
  return same_name(name, name_end, tag);
}

// Compares what stands before the first '='. A commented line does not match here, as its '#'
// becomes part of the name.
bool is_assignment_of(const char *start, const char *end, const char *tag) {
  const char *equals = static_cast<const char *>(memchr(start, '=', static_cast<size_t>(end - start)));
  if (equals == nullptr)
    return false;
  // A slice from split ends at its line feed, so what this catches there is a lone carriage return
  // before the '='.
  if (memchr(start, '\n', static_cast<size_t>(equals - start)) != nullptr ||
      memchr(start, '\r', static_cast<size_t>(equals - start)) != nullptr) {
    log_warning("conf_write: warning: malformed tag name");
    return false;
  }
  const char *name = skip_blanks(start, equals);
  const char *name_end = equals;
  while (name_end > name && is_blank(name_end[-1]))
    --name_end;
  // A quoted name is compared without its quotes: "my tag" = 1 is an assignment of my tag.
  if (name < name_end && *name == '"') {
    ++name;
    const char *quote = static_cast<const char *>(memchr(name, '"', static_cast<size_t>(name_end - name)));
    if (quote != nullptr)
      name_end = quote;
  }
  return same_name(name, name_end, tag);
}

bool is_commented_assignment_of(const line_ref &line, const char *tag) {
  const char *end = line_end(line);
  const char *p = line.text;
  while (p < end && is_white(*p))
    ++p;
  return p < end && *p == '#' && is_assignment_of(p + 1, end, tag);
}

// Line ends are stripped first, so a backslash before CR LF counts as well as one before a bare
// line feed.
bool continues(const line_ref &line) {
  const char *end = line_end(line);
  while (end > line.text && (end[-1] == '\n' || end[-1] == '\r'))
    --end;
  return end > line.text && end[-1] == '\\';
}

// Matches only when both sides agree on having a subsection: [a "x"] is not the section a without
// one. A malformed header gives a warning and no match, so edit_chunk copies its lines unchanged.
bool header_names(const line_ref &line, const char *section, const char *subsection) {
  const char *end = line_end(line);
  const char *p = line.text;
  while (p < end && (*p == '[' || is_white(*p)))
    ++p;
  const char *cut = static_cast<const char *>(memchr(p, ']', static_cast<size_t>(end - p)));
  if (cut == nullptr) {
    log_warning("conf_write: warning: malformed section name");
    return false;
  }
  while (cut > p && (cut[-1] == ']' || is_blank(cut[-1])))
    --cut;
  const char *quote = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(cut - p)));
  if (quote == nullptr)
    return subsection == nullptr && same_name(p, cut, section);
  const char *sub = quote + 1;
  const char *sub_end = static_cast<const char *>(memchr(sub, '"', static_cast<size_t>(cut - sub)));
  if (sub_end == nullptr) {
    log_warning("conf_write: warning: malformed sub-section name");
    return false;
  }
  const char *name_end = quote;
  while (name_end > p && is_blank(name_end[-1]))
    --name_end;
  return subsection != nullptr && same_name(p, name_end, section) && same_name(sub, sub_end, subsection);
}

// A composed line holding line feeds is written as backslash-continued lines.
char *compose(const char *failure, const char *format, ...) __attribute__((format(printf, 2, 3)));
char *compose(const char *failure, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *plain = nullptr;
  int length = vasprintf(&plain, format, arguments);
  va_end(arguments);
  if (length < 0) {
    log_message(log_kind_error, "%s", failure);
    return nullptr;
  }
  size_t inner_feeds = 0;
  // The final line feed is left out of the count, as it ends the line and needs no backslash: "a =
  // x\ny\n" has one inner feed and grows by one byte.
  for (int i = 0; i + 1 < length; ++i)
    inner_feeds += plain[i] == '\n';
  if (inner_feeds == 0)
    return plain;
  char *escaped = static_cast<char *>(malloc(static_cast<size_t>(length) + inner_feeds + 1));
  if (escaped == nullptr) {
    log_message(log_kind_error, "malloc error composing output");
    free(plain);
    return nullptr;
  }
  char *out = escaped;
  for (int i = 0; i < length; ++i) {
    if (plain[i] == '\n' && i + 1 < length)
      *out++ = '\\';
    *out++ = plain[i];
  }
  *out = '\0';
  free(plain);
  return escaped;
}

// The reader cuts unquoted values at '#' and ';', trims their ends and treats a leading quote or a
// trailing backslash specially; such values are quoted so that they read back as written.
char *compose_tag_line(const char *tag, const char *value) {
  size_t length = strlen(value);
  bool needs_quotes = length > 0 && (is_white(value[0]) || is_white(value[length - 1]) ||
                                     strpbrk(value, "#;") != nullptr || value[0] == '"' ||
                                     value[0] == '\'' || value[length - 1] == '\\');
  const char *failure = "malloc error composing a tag line";
  if (!needs_quotes)
    return compose(failure, "%s = %s\n", tag, value);
  if (strchr(value, '"') == nullptr)
    return compose(failure, "%s = \"%s\"\n", tag, value);
  if (strchr(value, '\'') == nullptr)
    return compose(failure, "%s = '%s'\n", tag, value);
  log_message(log_kind_error, "conf_write: the value of \"%s\" holds both quote characters and cannot be written",
              tag);
  return nullptr;
}

char *compose_header(const char *section, const char *subsection) {
  const char *failure = "malloc error composing section header";
  if (subsection != nullptr)
    return compose(failure, "[%s \"%s\"]\n", section, subsection);
  return compose(failure, "[%s]\n", section);
}

// An empty tag gives a plain comment line, which edit_comments appends without looking for an
// older one.
char *compose_comment(const char *tag, const char *value) {
  const char *failure = "malloc error composing header";
  if (tag[0] != '\0')
    return compose(failure, "# %s: %s\n", tag, value);
  return compose(failure, "# %s\n", value);
}

// Names that the reader would split, trim or take as another kind of line are refused.
bool names_readable(const char *section, const char *subsection, const char *tag) {
  const char *problem = nullptr;
  if (section[0] == '\0' || is_white(section[0]) || strpbrk(section, "]\"\n\r") != nullptr)
    problem = section;
  else if (subsection != nullptr && strpbrk(subsection, "\"\n\r") != nullptr)
    problem = subsection;
  else if (tag[0] == '\0' || strchr("[#;", tag[0]) != nullptr || is_white(tag[0]) ||
           is_white(tag[strlen(tag) - 1]) || strpbrk(tag, "=\n\r") != nullptr || strcasecmp(tag, "include") == 0)
    problem = tag;
  if (problem != nullptr)
    log_message(log_kind_error, "conf_write: the name \"%s\" cannot be written as it would not read back", problem);
  return problem == nullptr;
}

// Serves one edit: run fills lines_, output_ and written_ and does not clear them, so a second
// call would add to the first one's result. The names, the value and the text are borrowed and
// must stay valid until run returns.
class editor {
public:
  editor(const char *section, const char *subsection, const char *tag, const char *value)
      : section_(section), subsection_(subsection), tag_(tag), value_(value) {}
  editor(const editor &) = delete;
  editor &operator=(const editor &) = delete;
  ~editor() {
    free(new_line_);
    free(header_);
  }

  bool run(const char *text, size_t length, char **out, size_t *out_length) {
    if (!split(text, length))
      return false;
    bool comment_mode = strcmp(section_, "#") == 0;
    if (comment_mode ? !edit_comments() : !edit_sections())
      return false;
    return assemble(out, out_length);
  }

private:
  // Each slice holds at least one byte, which lets edit_sections read text[0] unchecked; only the
  // last one may lack a line feed.
  bool split(const char *text, size_t length) {
    const char *end = text + length;
    for (const char *p = text; p < end;) {
      const char *feed = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char *next = feed != nullptr ? feed + 1 : end;
      line_ref line{p, static_cast<size_t>(next - p)};
      if (!is_modified_stamp(line) && !lines_.push(line)) {
        log_message(log_kind_error, "malloc error reading line");
        return false;
      }
      p = next;
    }
    return true;
  }

  bool emit(const char *text) {
    if (output_.push(line_ref{text, strlen(text)}))
      return true;
    log_message(log_kind_error, "malloc error creating outbuffer");
    return false;
  }

  bool emit(const line_ref &line) {
    if (output_.push(line))
      return true;
    log_message(log_kind_error, "malloc error creating outbuffer");
    return false;
  }

  // Looks at the input lines, not the output. That works because both callers ask only when
  // nothing was replaced or inserted, and then the output so far equals the input. An empty text
  // counts as ended, so no blank line is put at its top.
  bool last_line_ends_paragraph(bool hash_counts) const {
    if (lines_.size() == 0)
      return true;
    const line_ref &last = lines_[lines_.size() - 1];
    return is_blank_line(last) || (hash_counts && starts_with_hash(last));
  }

  // Every line with the tag is replaced, or left out when the value is null. Without a match the
  // new comment goes at the end, after a blank line unless the text already ends in a blank or '#'
  // line.
  bool edit_comments() {
    if (value_ != nullptr && (new_line_ = compose_comment(tag_, value_)) == nullptr)
      return false;
    bool matched = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (tag_[0] != '\0' && is_comment_tag(lines_[i], tag_)) {
        matched = true;
        if (value_ != nullptr && !emit(new_line_))
          return false;
      } else if (!emit(lines_[i])) {
        return false;
      }
    }
    if (matched || value_ == nullptr)
      return true;
    return (last_line_ends_paragraph(true) || emit("\n")) && emit(new_line_);
  }

  bool edit_sections() {
    if (!names_readable(section_, subsection_, tag_))
      return false;
    if (value_ != nullptr && (new_line_ = compose_tag_line(tag_, value_)) == nullptr)
      return false;
    size_t i = 0;
    // Lines before the first header are copied as they are, even if they assign the tag. A header
    // is recognised here only with '[' as the very first character of its line.
    for (; i < lines_.size() && lines_[i].text[0] != '['; ++i)
      if (!emit(lines_[i]))
        return false;
    while (i < lines_.size()) {
      // A chunk runs from one header up to the next, and each chunk is passed on, as a section may
      // appear several times.
      size_t start = i++;
      while (i < lines_.size() && lines_[i].text[0] != '[')
        ++i;
      if (!edit_chunk(start, i))
        return false;
    }
    // Removing a tag that is not there succeeds and adds nothing.
    if (written_ || value_ == nullptr)
      return true;
    if ((header_ = compose_header(section_, subsection_)) == nullptr)
      return false;
    return (last_line_ends_paragraph(false) || emit("\n")) && emit(header_) && emit(new_line_);
  }

  // Marks line `at` and the lines it continues; returns the index after them.
  size_t mark_replaced(malloc_array<action> &actions, size_t start, size_t at, size_t end) {
    // Indexes into actions are relative to start, those into lines_ are not. When "tag = a\" is
    // followed by "b", the first line is marked replace and the second drop; end stops a trailing
    // backslash from reaching into the next section.
    actions[at - start] = action::replace;
    while (continues(lines_[at]) && at + 1 < end)
      actions[++at - start] = action::drop;
    return at + 1;
  }

  bool edit_chunk(size_t start, size_t end) {
    if (!header_names(lines_[start], section_, subsection_)) {
      for (size_t i = start; i < end; ++i)
        if (!emit(lines_[i]))
          return false;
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
    for (size_t i = start + 1; i < end;) {
      if (is_assignment_of(lines_[i].text, line_end(lines_[i]), tag_)) {
        i = mark_replaced(actions, start, i, end);
        found = true;
      } else {
        ++i;
      }
    }
    // The output loop below stops short of end, so this value means that no line is inserted.
    size_t insert_after = end;
    // Adding happens at most once per edit: when an earlier section of that name already took the
    // tag, a later one without it is left alone.
    if (!found && !written_) {
      for (size_t i = start + 1; i < end && !found; ++i)
        if (is_commented_assignment_of(lines_[i], tag_)) {
          // With a value, the first commented-out assignment gives up its place to the new line,
          // so the setting lands there rather than at the end of the section.
          mark_replaced(actions, start, i, end);
          found = true;
        }
      if (!found && value_ != nullptr) {
        // Backs over trailing comments, then over blank lines, since these often introduce the
        // next section. For a header, "x = 1", a blank line and "# next" it stops at "x = 1", and
        // the new line follows that; the header itself is the lower limit.
        insert_after = end - 1;
        while (insert_after > start && starts_with_hash(lines_[insert_after]))
          --insert_after;
        while (insert_after > start && is_blank_line(lines_[insert_after]))
          --insert_after;
        found = true;
      }
    }
    written_ = written_ || found;
    for (size_t i = start; i < end; ++i) {
      action what = actions[i - start];
      if (what == action::keep && !emit(lines_[i]))
        return false;
      if (what == action::replace && value_ != nullptr && !emit(new_line_))
        return false;
      if (i == insert_after && !emit(new_line_))
        return false;
    }
    return true;
  }

  bool assemble(char **out, size_t *out_length) {
    size_t total = 0;
    // Allows one extra byte per piece for a line feed that may be added below, and the allocation
    // adds one for the NUL, so the copy stays within the buffer. The length handed back leaves out
    // the NUL.
    for (size_t i = 0; i < output_.size(); ++i)
      total += output_[i].length + 1;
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
      // Only the file's last line can lack its line end; text placed after it must not join it.
      if (i + 1 < output_.size() && (piece.length == 0 || piece.text[piece.length - 1] != '\n'))
        *cursor++ = '\n';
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
  char *new_line_ = nullptr;
  char *header_ = nullptr;
  bool written_ = false;
  malloc_array<line_ref> lines_;
  malloc_array<line_ref> output_;
};

} // namespace

// The editor lives only for this call, and *out is a separate buffer, so the result stays valid
// after the destructor frees the composed lines.
int conf_edit(const char *text, size_t length, const char *section, const char *subsection, const char *tag,
              const char *value, char **out, size_t *out_length) {
  editor edit(section, subsection, tag, value);
  return edit.run(text, length, out, out_length) ? 0 : 1;
}
