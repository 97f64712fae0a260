// The expression grammar: the evaluation rule chosen by argument count, the general grammar of
// "!", "-a", "-o" and parentheses, and the check that every word was used.
#pragma once

// Evaluates the expression formed by vector[1] .. vector[count - 1] and returns the exit status:
// 0 when it is true, 1 when it is false or empty. A malformed expression ends the evaluation
// through fail_syntax (see syntax.h).
int evaluate_test_arguments(int count, char **vector);

// The expression of nargs words (at least one) at the cursor, by the count rules; the general
// grammar may stop early and leave words for the caller to reject.
bool posixtest(int nargs);
