// Unary and binary primaries. File tests follow symbolic links except -h and -L; a file that
// cannot be examined makes its test false without a diagnostic.
#include "primaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "arguments.h"
#include "kitbox/i18n.h"
#include "integers.h"
#include "kitbox/quote.h"
#include "test/syntax.h"

namespace {

struct operator_name {
  std::string_view word;
  binary_operator code;
};

// The lookup walks this table in order. "=" and "==" share one code, so later steps cannot tell
// which was typed, and a message that names the operator has to take the word from the argument
// vector.
constexpr std::array<operator_name, 14> binary_operators{{
    {"=", string_equal},
    {"==", string_equal},
    {"!=", string_unequal},
    {">", string_after},
    {"<", string_before},
    {"-eq", integer_equal},
    {"-ne", integer_unequal},
    {"-lt", integer_less},
    {"-le", integer_less_or_equal},
    {"-gt", integer_greater},
    {"-ge", integer_greater_or_equal},
    {"-ot", older_file},
    {"-nt", newer_file},
    {"-ef", same_file},
}};

// A letter listed here needs a case in status_test if it is also in status_letters, and one in
// operand_test if it is not; without it the evaluation ends in std::abort.
constexpr std::string_view unary_letters = "bcdefgGhLknNOprsStuwxz";
// Those of the unary operators that examine the file's status.
constexpr std::string_view status_letters = "bcdefgGkNOpsSu";

std::optional<struct stat> status_of(const char *name) {
  struct stat status;
  if (stat(name, &status) != 0) return std::nullopt;
  return status;
}

// Orders time stamps with "no time at all" below every real one.
int compare_times(const std::optional<timespec> &a, const std::optional<timespec> &b) {
  // has_value() counts as 1 or 0: a present time against a missing one gives 1 - 0 = 1, the
  // reverse gives -1, and two missing times give 0, so neither file is the newer.
  if (!a || !b) return a.has_value() - b.has_value();
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
  if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
  return 0;
}

std::optional<timespec> modification_time(const char *name) {
  std::optional<struct stat> status = status_of(name);
  if (!status) return std::nullopt;
  return status->st_mtim;
}

bool same_file_test(const char *left, const char *right) {
  std::optional<struct stat> a = status_of(left);
  if (!a) return false;
  std::optional<struct stat> b = status_of(right);
  // Inode numbers repeat between file systems, so the device has to match too. Two hard links to
  // one file are therefore the same file.
  return b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool file_time_test(binary_operator code, const char *left, const char *right) {
  std::optional<timespec> right_time = modification_time(right);
  std::optional<timespec> left_time = modification_time(left);
  int order = compare_times(left_time, right_time);
  // When only the left file can be examined the order is 1, so -nt is true and -ot false. Equal
  // stamps, or two files that cannot be examined, give 0 and make both false.
  return code == newer_file ? order > 0 : order < 0;
}

// Only the sign of order matters; it need not be exactly -1 or 1.
bool integer_test(binary_operator code, int order) {
  switch (code) {
    case integer_equal:
      return order == 0;
    case integer_unequal:
      return order != 0;
    case integer_less:
      return order < 0;
    case integer_less_or_equal:
      return order <= 0;
    case integer_greater:
      return order > 0;
    case integer_greater_or_equal:
      return order >= 0;
    default:
      std::abort();
  }
}

// Equality compares bytes, while order follows the locale's collation. Two different words that
// collate alike are therefore unequal, yet neither is before the other.
bool string_test(binary_operator code, const char *left, const char *right) {
  switch (code) {
    case string_equal:
      return std::strcmp(left, right) == 0;
    case string_unequal:
      return std::strcmp(left, right) != 0;
    case string_after:
      return strcoll(left, right) > 0;
    case string_before:
      return strcoll(left, right) < 0;
    default:
      std::abort();
  }
}

// These range checks rest on the enumerator values: 4 to 9 compare integers, 10 to 12 compare
// files, and what remains falls through to string_test. A new operator must be numbered inside its
// group.
bool is_file_operator(binary_operator code) { return code >= same_file; }
bool is_integer_operator(binary_operator code) { return code >= integer_equal && code <= integer_unequal; }

// An integer operand: a string's length after "-l", or the validated word itself.
const char *integer_operand(bool is_length, int index, char (&length_buffer)[length_text_size]) {
  const char *word = arguments.vector[index];
  return is_length ? length_text(word, length_buffer) : parse_integer_text(word);
}

// The type is a value within S_IFMT and not a set of flags, so it is compared whole. On Linux the
// block device value 060000 contains the directory's 040000, and a plain bit test would confuse
// the two.
bool has_type(const std::optional<struct stat> &status, mode_t type) {
  return status && (status->st_mode & S_IFMT) == type;
}

bool has_mode_bit(const std::optional<struct stat> &status, mode_t bit) {
  return status && (status->st_mode & bit) != 0;
}

// The IDs are compared only when the query did not report a failure.
bool owned_by_effective_user(const std::optional<struct stat> &status) {
  // The value -1 could be a real ID or a failure, and only errno tells them apart; it is cleared
  // first so that an older error is not taken for this call's.
  errno = 0;
  uid_t uid = geteuid();
  if (uid == static_cast<uid_t>(-1) && errno != 0) return false;
  return status && status->st_uid == uid;
}

bool in_effective_group(const std::optional<struct stat> &status) {
  errno = 0;
  gid_t gid = getegid();
  if (gid == static_cast<gid_t>(-1) && errno != 0) return false;
  return status && status->st_gid == gid;
}

bool modified_since_read(const std::optional<struct stat> &status) {
  return status && compare_times(status->st_mtim, status->st_atim) > 0;
}

bool is_symbolic_link(const char *name) {
  char first;
  // One byte is enough because readlink cuts the target short without failing. It fails on a name
  // that is not a link, and it does not follow the link, so a dangling one counts as well.
  return readlink(name, &first, 1) >= 0;
}

bool is_terminal_descriptor(const char *operand) {
  const char *digits = parse_integer_text(operand);
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  long value = std::strtol(digits, nullptr, 10);
  // The range is checked before the cast: with a 64-bit long, 4294967296 would otherwise become
  // descriptor 0 and test standard input.
  if (errno == ERANGE || value < 0 || value > INT_MAX) return false;
  return isatty(static_cast<int>(value)) == 1;
}

// -n and -z look at the word, -t at the descriptor it names, -h and -L at the name itself and
// -r, -w and -x at what the effective IDs may do with it.
bool operand_test(char letter, const char *operand) {
  switch (letter) {
    case 'n':
      return *operand != '\0';
    case 'z':
      return *operand == '\0';
    case 't':
      return is_terminal_descriptor(operand);
    case 'h':
    case 'L':
      return is_symbolic_link(operand);
    case 'r':
      return euidaccess(operand, R_OK) == 0;
    case 'w':
      return euidaccess(operand, W_OK) == 0;
    case 'x':
      return euidaccess(operand, X_OK) == 0;
    default:
      std::abort();
  }
}

// The tests of what stat tells of the file: its type, size, mode bits, owner and times.
bool status_test(char letter, const std::optional<struct stat> &status) {
  switch (letter) {
    case 'b':
      return has_type(status, S_IFBLK);
    case 'c':
      return has_type(status, S_IFCHR);
    case 'd':
      return has_type(status, S_IFDIR);
    case 'f':
      return has_type(status, S_IFREG);
    case 'p':
      return has_type(status, S_IFIFO);
    case 'S':
      return has_type(status, S_IFSOCK);
    case 'e':
      return status.has_value();
    case 's':
      return status && status->st_size > 0;
    case 'g':
      return has_mode_bit(status, S_ISGID);
    case 'u':
      return has_mode_bit(status, S_ISUID);
    case 'k':
      return has_mode_bit(status, S_ISVTX);
    case 'G':
      return in_effective_group(status);
    case 'O':
      return owned_by_effective_user(status);
    case 'N':
      return modified_since_read(status);
    default:
      std::abort();
  }
}

bool unary_test(char letter, const char *operand) {
  // The file is examined only for these letters, so -n, -z and -t make no stat call.
  if (status_letters.find(letter) != std::string_view::npos) return status_test(letter, status_of(operand));
  return operand_test(letter, operand);
}

}  // namespace

std::optional<binary_operator> binary_operator_code(const char *word) {
  for (const operator_name &entry : binary_operators)
    if (entry.word == word) return entry.code;
  return std::nullopt;
}

bool eval_binary(bool left_is_length, binary_operator code) {
  // For "-l abc -eq 3" with the cursor at 1, the operator is at 1 + 2 = 3; for "3 -eq 3" it is at
  // 2.
  int op = arguments.position + (left_is_length ? 2 : 1);
  // "-l" is a length operator only when a word follows it. In "3 -eq -l abc" op is 2 and count 5,
  // so 2 <= 5 - 3 holds; in "a = -l" count is 4 and "-l" is an ordinary operand.
  bool right_is_length = op <= arguments.count - 3 && argument_is(op + 1, "-l");
  // The cursor moves past the whole primary before any operand is examined, so every return below
  // leaves it in the right place.
  arguments.position = op + (right_is_length ? 3 : 2);

  if (is_file_operator(code)) {
    if (left_is_length || right_is_length) {
      if (code == same_file) fail_syntax("%s", _("-ef does not accept -l"));
      fail_syntax(_("%s does not accept -l"), arguments.vector[op]);
    }
    const char *left = arguments.vector[op - 1];
    const char *right = arguments.vector[op + 1];
    return code == same_file ? same_file_test(left, right) : file_time_test(code, left, right);
  }

  if (is_integer_operator(code)) {
    // Each side has its own buffer because with "-l" on both sides the two length texts are needed
    // at the same time.
    char left_buffer[length_text_size];
    char right_buffer[length_text_size];
    const char *left = integer_operand(left_is_length, op - 1, left_buffer);
    const char *right = integer_operand(right_is_length, right_is_length ? op + 2 : op + 1, right_buffer);
    return integer_test(code, compare_integer_texts(left, right));
  }

  // A "-l" on the right of a string operator is the text itself; the word after it is skipped.
  return string_test(code, arguments.vector[op - 1], arguments.vector[op + 1]);
}

bool eval_unary() {
  const char *word = arguments.vector[arguments.position];
  char letter = word[1];
  // The operator is checked before the operand count, so an unknown operator that is also the last
  // word is reported as unknown. A lone "-" has a null letter, which is not in the list.
  if (unary_letters.find(letter) == std::string_view::npos)
    fail_syntax(_("%s: unary operator expected"), quote_locale(word));
  if (arguments_left() < 2) {
    arguments.position = arguments.count;
    fail_missing_argument();
  }
  // With the cursor at 1 it becomes 3, and the operand is read from index 2.
  arguments.position += 2;
  return unary_test(letter, arguments.vector[arguments.position - 1]);
}
