// The evaluation rules by argument count, the general grammar and its diagnostics.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_runner.h"

// Runs the program on lists of words and pins its exit status, 0 for true, 1 for false and 2 for
// an error, along with the diagnostic. The first tables take one word count each, from none to
// four, because the count selects the rule; later ones cover precedence, negation, grouping and
// leftover words. The nesting tests at the end build their words in code and run some of them
// under a changed stack limit, which is put back after each run.
TEST(Grammar, NoArgumentsIsFalse) { expect_case({{}, 1, ""}); }

// Only emptiness counts for a lone word, so operators, parentheses and option-like words are true
// as plain non-empty strings.
TEST(Grammar, OneWordIsTrueUnlessEmpty) {
  expect_cases({
      {{"x"}, 0, ""},
      {{""}, 1, ""},
      {{"-n"}, 0, ""},
      {{"-z"}, 0, ""},
      {{"-x"}, 0, ""},
      {{"!"}, 0, ""},
      {{"("}, 0, ""},
      {{")"}, 0, ""},
      {{"-a"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
  });
}

// A leading "!" negates the one-word rule, so "!" with an empty word is true. A dash and one
// letter that is no unary operator is named in the error, while "abc" or the longer "-nt" is a
// plain string and the last word is reported instead.
TEST(Grammar, TwoWords) {
  expect_cases({
      {{"!", ""}, 0, ""},
      {{"!", "x"}, 1, ""},
      {{"-n", "x"}, 0, ""},
      {{"-z", "x"}, 1, ""},
      {{"-z", ""}, 0, ""},
      {{"abc", "def"}, 2, "missing argument after 'def'"},
      {{"(", "x"}, 2, "missing argument after 'x'"},
      {{"-a", "x"}, 2, "'-a': unary operator expected"},
      {{"-o", "x"}, 2, "'-o': unary operator expected"},
      {{"-l", "x"}, 2, "'-l': unary operator expected"},
      {{"-nt", "x"}, 2, "missing argument after 'x'"},
  });
}

// "! = x" compares "!" with "x" and is false. Without a binary operator in the middle, "!" negates
// the two-word rule: "! ''" is true, so "! ! ''" is false.
TEST(Grammar, ThreeWords) {
  expect_cases({
      // A middle binary operator wins over a leading "!" or "(".
      {{"!", "=", "x"}, 1, ""},
      {{"!", "=", "!"}, 0, ""},
      {{"(", "=", "("}, 0, ""},
      {{"(", "!=", ")"}, 0, ""},
      {{"!", "-n", ""}, 0, ""},
      {{"!", "!", ""}, 1, ""},
      {{"(", "x", ")"}, 0, ""},
      {{"(", "", ")"}, 1, ""},
      {{"(", "x", "y"}, 2, "'x': binary operator expected"},
      {{"a", "b", "c"}, 2, "'b': binary operator expected"},
      {{"x", "-a", ""}, 1, ""},
      {{"x", "-o", ""}, 0, ""},
      {{"", "-o", ""}, 1, ""},
      {{"!", "a", "b"}, 2, "missing argument after 'b'"},
  });
}

// A leading "!" negates the three-word rule, and parentheses at both ends apply the two-word rule
// to what lies between. "( x -a y" ends in no ")", so it is parsed as an open group and the
// missing ")" is reported.
TEST(Grammar, FourWords) {
  expect_cases({
      {{"!", "x", "=", "x"}, 1, ""},
      {{"!", "x", "=", "y"}, 0, ""},
      {{"(", "-n", "x", ")"}, 0, ""},
      // The parenthesised pair is "-n" and ")", so the first ")" is the operand.
      {{"(", "-n", ")", ")"}, 0, ""},
      {{"(", "!", "", ")"}, 0, ""},
      {{"(", "abc", "def", ")"}, 2, "missing argument after ')'"},
      {{"(", "x", "-a", "y"}, 2, "')' expected"},
      {{"x", "-a", "y", "-a"}, 2, "missing argument after '-a'"},
      {{"-l", "abc", "=", "abc"}, 0, ""},
      {{"x", "-o", "!", ""}, 0, ""},
      {{"", "-o", "!", "x"}, 1, ""},
  });
}

// The third row tells precedence from plain left-to-right reading: x -o ('' -a '') is true,
// whereas (x -o '') -a '' would be false.
TEST(Grammar, AndBindsTighterThanOr) {
  expect_cases({
      {{"x", "-a", "", "-o", "y"}, 0, ""},
      {{"", "-a", "x", "-o", ""}, 1, ""},
      {{"x", "-o", "", "-a", ""}, 0, ""},
      {{"", "-o", "x", "-a", ""}, 1, ""},
      {{"x", "-a", "y", "-a", "z"}, 0, ""},
      {{"x", "-a", "y", "-a", ""}, 1, ""},
      {{"", "-o", "", "-o", "z"}, 0, ""},
  });
}

// The first row is (! x = x) -o y, false or true, hence 0; negating the whole line would give 1.
// After -a a final "!" still demands an operand and is not taken as a non-empty string, even in a
// line of three words.
TEST(Grammar, NegationAppliesToTheWholeFollowingPrimary) {
  expect_cases({
      {{"!", "x", "=", "x", "-o", "y"}, 0, ""},
      {{"!", "x", "=", "x", "-o", ""}, 1, ""},
      {{"!", "!", "x", "-a", "y"}, 0, ""},
      {{"!", "!", "!", "x", "-a", "y"}, 1, ""},
      {{"!", "(", "x", "-o", "y", ")"}, 1, ""},
      {{"x", "-a", "!", "-z", ""}, 1, ""},
      {{"x", "-a", "!"}, 2, "missing argument after '!'"},
      {{"x", "-a", "!", "!"}, 2, "missing argument after '!'"},
      {{"x", "-a", "y", "-a", "!"}, 2, "missing argument after '!'"},
  });
}

// A missing ")" is reported with "found" only when another word stands in its place. An error from
// the two-word rule inside a group names the last word of the whole line: "( x y ) -a z" blames
// 'z', not 'y'.
TEST(Grammar, Parentheses) {
  expect_cases({
      {{"(", "", "-o", "x", ")", "-a", "y"}, 0, ""},
      {{"(", "", "-o", "x", ")", "-a", ""}, 1, ""},
      {{"(", "(", "x", "-a", "y", ")", ")"}, 0, ""},
      // The inner group is counted only up to the first ")", so it has two words here.
      {{"(", "(", "x", ")", "-a", "y", ")"}, 2, "missing argument after ')'"},
      {{"(", "-l", "ab", "-eq", "2", ")", "-a", "x"}, 0, ""},
      {{"(", "x", "-a", "y", "-a", "z", ")"}, 0, ""},
      // Four words before the ")": the four-word rule, which negates all of x -a ''.
      {{"(", "!", "x", "-a", "", ")"}, 0, ""},
      {{"(", "x", "y", ")", "-a", "z"}, 2, "missing argument after 'z'"},
      {{"(", "x", "-a", "y", "z", "-o", "w"}, 2, "')' expected, found 'z'"},
      {{"x", "-a", "(", "y", "-o", ""}, 2, "')' expected"},
      {{"x", "-a", "(", "y", "-o", "", "w"}, 2, "')' expected, found 'w'"},
      {{"x", "-a", "("}, 2, "missing argument after '('"},
      {{"x", "-a", "(", "("}, 2, "')' expected"},
      {{"x", "-a", "y", "-a", "("}, 2, "missing argument after '('"},
  });
}

// There is no short circuit: '' -a already settles the first row as false, yet the bad integer
// after it must still give 2 and not 1.
TEST(Grammar, EveryOperandOfAChainIsEvaluated) {
  expect_cases({
      {{"", "-a", "x", "-eq", "1"}, 2, "invalid integer 'x'"},
      {{"x", "-o", "1", "-eq", "y"}, 2, "invalid integer 'y'"},
      {{"x", "-o", "-q", "y", "-o", "z"}, 2, "'-q': unary operator expected"},
  });
}

// The first word after a complete expression is blamed. With five words "a" alone is complete and
// 'b' is extra, while the three-word rule calls the same 'b' a missing binary operator.
TEST(Grammar, WordsAfterACompleteExpression) {
  expect_cases({
      {{"a", "b", "c", "d", "e"}, 2, "extra argument 'b'"},
      {{"x", "=", "x", "y", "z"}, 2, "extra argument 'y'"},
      {{"(", "x", ")", ")", "y"}, 2, "extra argument ')'"},
      {{"x", "-a", "y", "z", "w"}, 2, "extra argument 'z'"},
  });
}

// A unary operator that ends a longer expression lacks its operand, although "-x" as the only word
// is true.
TEST(Grammar, MissingOperands) {
  expect_cases({
      {{"x", "-a"}, 2, "missing argument after '-a'"},
      {{"x", "-a", "y", "-o"}, 2, "missing argument after '-o'"},
      {{"x", "-a", "y", "-a", "-x"}, 2, "missing argument after '-x'"},
      {{"a", "-a", "-x"}, 2, "missing argument after '-x'"},
      {{"x", "-a", "y", "-o", "-f"}, 2, "missing argument after '-f'"},
  });
}

TEST(Grammar, LongExpression) {
  std::vector<std::string> words{"x"};
  // Gives 199 words, 100 operands joined by 99 "-a". Emptying the last operand makes the whole
  // chain false, and the looser "-o y" added later makes it true again.
  for (int i = 0; i < 99; ++i) words.insert(words.end(), {"-a", "x"});
  expect_case({words, 0, ""});
  words.back() = "";
  expect_case({words, 1, ""});
  words.insert(words.end(), {"-o", "y"});
  expect_case({words, 0, ""});
}

namespace {

// ( x -a ( x -a ... ( x ) ... ) ): every level is a group that the next one completes.
std::vector<std::string> nested(int levels) {
  std::vector<std::string> words;
  // Two levels give ( x -a ( x -a x ) ), 9 words; in general there are four words per level plus
  // the innermost "x".
  for (int i = 0; i < levels; ++i) words.insert(words.end(), {"(", "x", "-a"});
  words.push_back("x");
  words.insert(words.end(), levels, ")");
  return words;
}

// Runs the words under a stack limit (RLIM_INFINITY: unlimited), which the program inherits.
// Empty when this process may not set that limit.
std::optional<kitbox::testing::run_result> run_with_stack_limit(
    const std::vector<std::string> &words, rlim_t limit,
    const kitbox::testing::run_options &options = c_locale_options()) {
  rlimit saved;
  if (getrlimit(RLIMIT_STACK, &saved) != 0) return std::nullopt;
  rlimit changed = saved;
  changed.rlim_cur = limit;
  if (saved.rlim_max != RLIM_INFINITY && (limit == RLIM_INFINITY || saved.rlim_max < limit))
    changed.rlim_max = limit;
  if (setrlimit(RLIMIT_STACK, &changed) != 0) return std::nullopt;
  kitbox::testing::run_result result = run_test(words, options);
  setrlimit(RLIMIT_STACK, &saved);
  return result;
}

}  // namespace

TEST(Grammar, DeepNesting) { expect_case({nested(1000), 0, ""}); }

// The groups are never closed, so a plain syntax error would also give status 2; only the exact
// message shows that the parser stopped for lack of memory. A signal other than 0 would mean that
// the program crashed on its stack.
TEST(Grammar, NestingBeyondTheStackEndsCleanly) {
  // 100000 levels need far more than half of 8 MiB.
  std::vector<std::string> words(100000, "(");
  words.push_back("x");
  std::optional<kitbox::testing::run_result> result = run_with_stack_limit(words, 8 << 20);
  if (!result) GTEST_SKIP() << "cannot set a stack limit of 8 MiB here";
  EXPECT_EQ(result->signal, 0);
  EXPECT_EQ(result->status, 2);
  EXPECT_EQ(result->err, "test: memory exhausted\n");
}

// Below 512 KiB the system still lets the arguments and environment take 128 KiB of the stack
// limit, which leaves the nesting less than half of it; where the stack starts also moves from
// run to run, so each case runs a few times.
TEST(Grammar, NestingUnderSmallStacksEndsCleanly) {
  const std::string hundred_kilobytes(100000, 'z');
  struct stack_case {
    const char *what;
    rlim_t limit;
    int levels;
    std::vector<std::string> innermost;
    std::string environment;  // one more "NAME=VALUE", or empty
    int status;               // the outcome when the stack has room for all levels
    std::string err;
  };
  // A group of one word lacks its operator, so the last two are malformed at any depth.
  const stack_case cases[] = {
      {"256 KiB, a 100 kB environment variable",
       256 << 10,
       1300,
       {"x", "-a", "x", "-a", "x", "-a", "x", "-a", "x"},
       "PAD=" + hundred_kilobytes,
       0,
       ""},
      {"256 KiB, a 100 kB operand",
       256 << 10,
       1211,
       {hundred_kilobytes},
       "",
       2,
       "test: missing argument after ')'\n"},
      {"160 KiB", 160 << 10, 4000, {"x"}, "", 2, "test: missing argument after ')'\n"},
  };
  for (const stack_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words(c.levels, "(");
    words.insert(words.end(), c.innermost.begin(), c.innermost.end());
    words.insert(words.end(), c.levels, ")");
    kitbox::testing::run_options options = c_locale_options();
    if (!c.environment.empty()) options.env.push_back(c.environment);
    for (int run = 0; run < 5; ++run) {
      std::optional<kitbox::testing::run_result> result = run_with_stack_limit(words, c.limit, options);
      if (!result) GTEST_SKIP() << "cannot set a stack limit of " << (c.limit >> 10) << " KiB here";
      ASSERT_EQ(result->signal, 0);
      if (result->err == "test: memory exhausted\n") {
        EXPECT_EQ(result->status, 2);
      } else {
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->err, c.err);
      }
    }
  }
  // What is left after the arguments still holds a few hundred levels.
  kitbox::testing::run_options padded = c_locale_options();
  padded.env.push_back("PAD=" + hundred_kilobytes);
  std::optional<kitbox::testing::run_result> moderate = run_with_stack_limit(nested(200), 256 << 10, padded);
  ASSERT_TRUE(moderate);
  EXPECT_EQ(moderate->signal, 0);
  EXPECT_EQ(moderate->status, 0) << moderate->err;
}

TEST(Grammar, AnUnlimitedStackNestsAsDeepAsALimitedOne) {
  // The deepest of these that a 64 MiB stack accepts (where instrumentation makes each level
  // larger, not the first); 100000 levels need more than 4 MiB.
  for (int levels : {100000, 25000, 6000}) {
    std::optional<kitbox::testing::run_result> limited =
        run_with_stack_limit(nested(levels), rlim_t{64} << 20);
    if (!limited) GTEST_SKIP() << "cannot set a stack limit of 64 MiB here";
    // This depth does not fit into 64 MiB, so the next smaller one is tried.
    if (limited->status != 0) continue;
    std::optional<kitbox::testing::run_result> unlimited =
        run_with_stack_limit(nested(levels), RLIM_INFINITY);
    if (!unlimited) GTEST_SKIP() << "cannot lift the stack limit here";
    EXPECT_EQ(unlimited->status, 0) << levels << " levels: " << unlimited->err;
    // One accepted depth is enough; the failure below is reached only when all three were refused.
    return;
  }
  FAIL() << "a 64 MiB stack accepts not even 6000 levels";
}
