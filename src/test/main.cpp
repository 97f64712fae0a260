// The test program: the result of the expression formed by the arguments is the exit status.
#include "kitbox/error.h"
#include "test/expression.h"
#include "kitbox/start_up.h"

int main(int argc, char **argv) {
  start_utility(argv[0], 2, close_streams_at_exit);
  return evaluate_test_arguments(argc, argv);
}
