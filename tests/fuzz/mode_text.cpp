// Mode compilation and application against a plain reading of the chmod syntax (octal, or
// comma-separated clauses of class letters and operations) with a file-creation mask of 0: the
// same texts must be accepted, and every accepted text must give the same mode for files and for
// directories from any starting mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/mode.h"
#include "fuzz_check.h"

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// One operator with its operand. A clause can yield several, all with the clause's classes:
// "u+r-w" gives two, both with 04700.
struct Operation {
  char op;
  mode_t classes;  // 0: no class letter, meaning all bits
  enum { letters, copy, octal } source;
  std::string permissions;  // letters
  char copied = 0;          // u, g or o
  mode_t octal_value = 0;
};

struct Reading {
  bool numeric = false;
  mode_t value = 0;
  // Digits as written, leading zeros included, since apply treats "00755" differently from "755"
  // on a directory.
  int digits = 0;
  std::vector<Operation> operations;
};

// Moves at past the digits it takes. With no value returned, digits is left unset.
std::optional<mode_t> read_octal(const std::string &text, std::size_t &at, int &digits) {
  mode_t value = 0;
  std::size_t start = at;
  while (at < text.size() && is_octal(text[at])) {
    value = value * 8 + mode_t(text[at++] - '0');
    // Testing after each digit keeps value from overflowing on a long run: "10000" is refused at
    // its fifth digit.
    if (value > 07777) return std::nullopt;
  }
  digits = int(at - start);
  return value;
}

// Empty text falls through to the clause loop and is refused there for having no operation.
std::optional<Reading> read_mode(const std::string &text) {
  Reading reading;
  if (!text.empty() && is_octal(text[0])) {
    std::size_t at = 0;
    auto value = read_octal(text, at, reading.digits);
    if (!value || at != text.size()) return std::nullopt;
    reading.numeric = true;
    reading.value = *value;
    return reading;
  }
  std::size_t at = 0;
  for (;;) {
    mode_t classes = 0;
    bool class_letters = false;
    for (; at < text.size(); ++at, class_letters = true) {
      char c = text[at];
      // Each class owns its special bit besides its three permission bits, so "u+s" comes to 06000
      // & 04700 = 04000 and "u+t" to nothing.
      if (c == 'u')
        classes |= 04700;
      else if (c == 'g')
        classes |= 02070;
      else if (c == 'o')
        classes |= 01007;
      else if (c == 'a')
        classes |= 07777;
      else
        break;
    }
    std::size_t operations_before = reading.operations.size();
    while (at < text.size() && (text[at] == '+' || text[at] == '-' || text[at] == '=')) {
      Operation operation{text[at++], classes, Operation::letters, {}};
      if (at < text.size() && (text[at] == 'u' || text[at] == 'g' || text[at] == 'o')) {
        operation.source = Operation::copy;
        operation.copied = text[at++];
      } else if (at < text.size() && is_octal(text[at])) {
        // Octal digits take no class letters and must end their clause: "+7" is accepted, "u+7"
        // and "=7+1" are not.
        if (class_letters) return std::nullopt;
        int digits;
        auto value = read_octal(text, at, digits);
        if (!value || (at < text.size() && text[at] != ',')) return std::nullopt;
        operation.source = Operation::octal;
        operation.octal_value = *value;
      } else {
        // No letters at all is valid too: "u=" clears the class.
        while (at < text.size() && std::string_view("rwxXst").find(text[at]) != std::string_view::npos)
          operation.permissions += text[at++];
      }
      reading.operations.push_back(operation);
    }
    // Refuses a clause without an operator, such as "u", and the empty one after a trailing comma.
    if (reading.operations.size() == operations_before) return std::nullopt;
    if (at == text.size()) return reading;
    if (text[at++] != ',') return std::nullopt;
  }
}

// Operations run in order, each on the mode the last one left: "u=rw,g=u" from 0 gives 0600, then
// 0660.
mode_t apply(const Reading &reading, mode_t mode, bool directory) {
  if (reading.numeric) {
    // A directory keeps set-ID bits the number doesn't mention: from 02755, "755" gives 02755 but
    // "00755" gives 0755.
    mode_t mentioned = reading.digits >= 5 ? 07777 : (reading.value & 06000) | 01777;
    return directory ? reading.value | (mode & 06000 & ~mentioned) : reading.value;
  }
  for (const Operation &operation : reading.operations) {
    mode_t affected = operation.classes ? operation.classes : 07777;
    mode_t value = 0;
    switch (operation.source) {
      case Operation::letters:
        for (char c : operation.permissions) {
          if (c == 'r') value |= 0444;
          if (c == 'w') value |= 0222;
          if (c == 'x') value |= 0111;
          if (c == 'X' && (directory || (mode & 0111))) value |= 0111;
          if (c == 's') value |= 06000;
          if (c == 't') value |= 01000;
        }
        break;
      case Operation::copy: {
        int shift = operation.copied == 'u' ? 6 : operation.copied == 'g' ? 3 : 0;
        // Multiplying by 0111 repeats the three bits in every class, and affected then picks:
        // copying g from 0640 gives 0444.
        value = ((mode >> shift) & 7) * 0111;
        break;
      }
      case Operation::octal:
        value = operation.octal_value;
        break;
    }
    mode_t bits = value & affected;
    if (operation.op == '+') mode |= bits;
    if (operation.op == '-') mode &= ~bits;
    if (operation.op == '=') {
      // Octal digits in a clause name every bit, as a five-digit number does.
      mode_t kept = directory && operation.source != Operation::octal ? 06000 & ~bits : 0;
      // Kept bits escape the clearing: "g=rx" on 02755 leaves a directory at 02755 but makes a
      // file 0755.
      mode = (mode & ~(affected & ~kept)) | bits;
    }
  }
  return mode;
}

}  // namespace

// Two bytes of starting mode, then the mode text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // Low byte first: 0xED, 0x05 gives 02755.
  mode_t initial = mode_t(data[0] | (data[1] << 8)) & 07777;
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  // compile_mode gets a C string, so the plain reading must stop at the same NUL.
  text = text.substr(0, text.find('\0'));
  std::optional<Reading> reading = read_mode(text);
  mode_change *changes = compile_mode(text.c_str());
  // Past this check, a non-null changes also means that reading holds a value.
  check((changes != nullptr) == reading.has_value());
  if (!changes) return 0;
  for (bool directory : {false, true}) {
    mode_t mentioned = 0;
    mode_t got = adjust_mode(initial, directory, changes, &mentioned);
    check(got == apply(*reading, initial, directory));
    check((got & ~mode_t(07777)) == 0 && (mentioned & ~mode_t(07777)) == 0);
  }
  std::free(changes);
  return 0;
}
