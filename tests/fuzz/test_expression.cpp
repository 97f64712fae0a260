// The test evaluator in-process on word lists cut from the input at NUL bytes: a malformed
// expression must leave through the failure handler (caught here), everything else must give 0 or
// 1, and the rules fixed by the word count alone (one word, "!" and a word, string comparison,
// a parenthesised word) must hold whatever the words are.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test/expression.h"
#include "test/syntax.h"
#include "fuzz_check.h"

namespace {

std::jmp_buf failed_evaluation;

void leave_evaluation() { std::longjmp(failed_evaluation, 1); }

constexpr int malformed = 2;

// The status for the words, or malformed.
int evaluate(std::vector<std::string> &words) {
  std::vector<char *> vector{const_cast<char *>("test")};
  for (std::string &word : words) vector.push_back(word.data());
  vector.push_back(nullptr);
  evaluation_failure_handler = leave_evaluation;
  if (setjmp(failed_evaluation) != 0) return malformed;
  return evaluate_test_arguments(static_cast<int>(vector.size() - 1), vector.data());
}

bool is_binary_operator(const std::string &word) {
  static const char *const operators[] = {"=",   "==",  "!=",  "<",   ">",   "-eq", "-ne",
                                          "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};
  for (const char *op : operators)
    if (word == op) return true;
  return false;
}

int status_of(bool truth) { return truth ? 0 : 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> words;
  std::string input(reinterpret_cast<const char *>(data), size);
  for (std::size_t at = 0; at < input.size() && words.size() < 64;) {
    std::size_t end = std::min(input.find('\0', at), input.size());
    words.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> copy = words;
  int status = evaluate(copy);
  check(status == 0 || status == 1 || status == malformed);
  check(copy == words);  // the evaluator must not write into its arguments

  switch (words.size()) {
    case 0:
      check(status == 1);
      break;
    case 1:
      check(status == status_of(!words[0].empty()));
      break;
    case 2:
      if (words[0] == "!") check(status == status_of(words[1].empty()));
      break;
    case 3:
      if (words[1] == "=" || words[1] == "==") check(status == status_of(words[0] == words[2]));
      if (words[1] == "!=") check(status == status_of(words[0] != words[2]));
      if (!is_binary_operator(words[1]) && words[0] == "(" && words[2] == ")")
        check(status == status_of(!words[1].empty()));
      break;
  }
  std::vector<std::string> again = words;
  check(evaluate(again) == status);
  return 0;
}
