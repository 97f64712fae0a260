#!/usr/bin/env bash
# test: the cost of one run (fork, exec, evaluate, exit) for a short and a 200-word expression,
# against a program that only exits, in the "C" locale and in C.UTF-8.
set -euo pipefail
"$BUILD/bench/test/test-run-benchmark"
