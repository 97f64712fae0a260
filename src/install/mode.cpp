/*
 * Turns a mode given as text, octal or symbolic, into a list of changes and applies that list to a
 * file's mode. compile_mode picks the parser by the first character; both parsers return an
 * xmalloc'd array closed by an end_of_list entry, or null for malformed text. adjust_mode walks
 * the array in order, so each change works on the mode the previous one left. Each entry's
 * mentioned mask decides whether a directory keeps set-id bits that the text did not name.
 */
#include "install/mode.h"

#include <sys/stat.h>

#include <cstdlib>

#include "kitbox/unique_malloc.h"
#include "kitbox/xalloc.h"

namespace {

constexpr mode_t all_mode_bits = 07777;
constexpr mode_t read_bits = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t set_id_bits = S_ISUID | S_ISGID;

bool is_octal_digit(char c) { return '0' <= c && c <= '7'; }
bool is_operator(char c) { return c == '=' || c == '+' || c == '-'; }

// Reads octal digits at *text; false when the value leaves the mode bits.
bool read_octal(const char *&text, mode_t &value) {
  unsigned int number = 0;
  do {
    number = 8 * number + static_cast<unsigned int>(*text++ - '0');
    // Checked after each digit, so number is at most 07777 before the next multiplication and
    // cannot overflow: 10000 fails at its fifth digit, 00755 passes.
    if (number > all_mode_bits) return false;
  } while (is_octal_digit(*text));
  value = number;
  return true;
}

mode_change *compile_numeric(const char *text) {
  const char *end = text;
  mode_t value;
  if (!read_octal(end, value) || *end != '\0') return nullptr;
  // Four digits or fewer leave set-id bits they do not set alone (as chmod does for directories).
  mode_t mentioned = end - text < 5 ? (value & set_id_bits) | S_ISVTX | 0777 : all_mode_bits;
  // 755 gives mentioned 01777, so a directory at 02755 stays 02755; 00755 gives 07777 and makes it
  // 0755.
  auto *list = static_cast<mode_change *>(xmalloc(2 * sizeof(mode_change)));
  list[0] = {mode_change_kind::ordinary, '=', all_mode_bits, value, mentioned};
  list[1] = {mode_change_kind::end_of_list, 0, 0, 0, 0};
  return list;
}

mode_t class_bits(char c) {
  switch (c) {
    case 'u':
      return S_ISUID | S_IRWXU;
    case 'g':
      return S_ISGID | S_IRWXG;
    case 'o':
      return S_ISVTX | S_IRWXO;
    case 'a':
      return all_mode_bits;
    default:
      return 0;
  }
}

mode_t permission_letter_bits(char c) {
  switch (c) {
    case 'r':
      return read_bits;
    case 'w':
      return write_bits;
    case 'x':
      return execute_bits;
    case 's':
      // Both bits; the class narrows them later: u+s is 06000 & 04700, setuid alone.
      return set_id_bits;
    case 't':
      return S_ISVTX;
    default:
      return 0;
  }
}

// One operation after its operator: octal digits, a class to copy from, or permission letters.
// False when the operation is malformed.
bool compile_operation(const char *&p, char op, mode_t &affected, mode_change &change) {
  mode_t mentioned = 0;
  if (is_octal_digit(*p)) {
    if (!read_octal(p, change.value)) return false;
    // Octal digits take no class and must end the clause: +755 is accepted, u+755 is not.
    if (affected != 0 || (*p != '\0' && *p != ',')) return false;
    affected = mentioned = all_mode_bits;
    change.kind = mode_change_kind::ordinary;
  } else if (*p == 'u' || *p == 'g' || *p == 'o') {
    change.value = class_bits(*p) & 0777;
    change.kind = mode_change_kind::copy_class;
    ++p;
  } else {
    change.value = 0;
    change.kind = mode_change_kind::ordinary;
    // No letters at all is valid too, as in u=, which takes away the owner's permissions.
    for (;; ++p) {
      if (*p == 'X')
        change.kind = mode_change_kind::execute_if_any;
      else if (mode_t bits = permission_letter_bits(*p))
        change.value |= bits;
      else
        break;
    }
  }
  change.op = op;
  change.affected = affected;
  // u=rwxs mentions 04700, but u=rwx only 0700, which leaves a directory's setuid bit alone.
  change.mentioned = mentioned ? mentioned : affected ? affected & change.value : change.value;
  return true;
}

mode_change *compile_symbolic(const char *text) {
  // One entry per operator and one for end_of_list: u=rw,g+x takes three.
  std::size_t operations = 1;
  for (const char *p = text; *p; ++p) operations += is_operator(*p);
  kitbox::unique_malloc<mode_change> list(static_cast<mode_change *>(xmalloc(operations * sizeof(mode_change))));
  std::size_t used = 0;

  const char *p = text;
  for (;;) {
    mode_t affected = 0;
    // The final NUL has no class bits either, so empty text, a trailing comma and a missing
    // operator are all invalid.
    for (; !is_operator(*p); ++p) {
      mode_t bits = class_bits(*p);
      if (bits == 0) goto invalid;
      affected |= bits;
    }
    // Operators in a row share the classes before them: u+r-w is two changes to the owner.
    do {
      char op = *p++;
      if (!compile_operation(p, op, affected, list[used])) goto invalid;
      ++used;
    } while (is_operator(*p));
    if (*p != ',') break;
    ++p;
  }
  if (*p == '\0') {
    list[used] = {mode_change_kind::end_of_list, 0, 0, 0, 0};
    return list.release();
  }
invalid:
  // list frees the partly filled array here.
  return nullptr;
}

// The permissions of one class, spread over all three classes (u=g and the like).
mode_t spread_over_classes(mode_t bits) {
  return (bits & read_bits ? read_bits : 0) | (bits & write_bits ? write_bits : 0) |
         (bits & execute_bits ? execute_bits : 0);
}

}  // namespace

mode_change *compile_mode(const char *text) {
  if (is_octal_digit(*text)) return compile_numeric(text);
  return compile_symbolic(text);
}

mode_t adjust_mode(mode_t initial_mode, bool is_directory, const mode_change *changes, mode_t *mentioned) {
  mode_t mode = initial_mode & all_mode_bits;
  mode_t determined = 0;
  for (; changes->kind != mode_change_kind::end_of_list; ++changes) {
    mode_t kept_set_id = (is_directory ? set_id_bits : 0) & ~changes->mentioned;
    mode_t value = changes->value;
    switch (changes->kind) {
      case mode_change_kind::copy_class:
        // For g=u on 0640, 0700 & 0640 leaves 0600, which spreads to 0666; the group's selection
        // cuts that to 0060, giving 0660.
        value = spread_over_classes(value & mode);
        break;
      case mode_change_kind::execute_if_any:
        // Tests the mode as changed so far: a-x,+X turns a 0755 file into 0644, but leaves a
        // directory at 0755.
        if ((mode & execute_bits) != 0 || is_directory) value |= execute_bits;
        break;
      default:
        break;
    }
    // With no class named every class is selected (the creation mask is 0).
    mode_t selected = changes->affected ? changes->affected : all_mode_bits;
    value &= selected & ~kept_set_id;
    switch (changes->op) {
      case '=': {
        mode_t preserved = ~selected | kept_set_id;
        // preserved also has bits above 07777 set, hence the mask.
        determined |= all_mode_bits & ~preserved;
        mode = (mode & preserved) | value;
        break;
      }
      case '+':
        determined |= value;
        mode |= value;
        break;
      case '-':
        // A cleared bit counts as determined just as a set one does.
        determined |= value;
        mode &= ~value;
        break;
    }
  }
  if (mentioned) *mentioned = determined;
  return mode;
}
