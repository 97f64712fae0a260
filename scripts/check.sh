#!/usr/bin/env bash
# make check: runs every test of a build tree through ctest and shows how far it has come (at each
# tenth of the tests), the whole output of each failing test, and the summary; passing tests print
# nothing of their own.
#   scripts/check.sh BUILD JOBS
set -uo pipefail
build=$1 jobs=$2
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-label-summary | awk '
  /^Internal ctest changing into directory/ || /^Test project / || /^ +Start +[0-9]+: / { next }
  match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
    split(substr($0, 1, RLENGTH), count, /[\/ ]+/)
    done = count[1] == "" ? count[2] : count[1]
    total = count[1] == "" ? count[3] : count[2]
    if ($0 ~ / Passed +[0-9.]+ sec$/) {
      if (int(10 * done / total) > shown) {
        shown = int(10 * done / total)
        printf "tests: %3d%% (%d of %d)\n", 100 * done / total, done, total
        fflush()
      }
      next
    }
    gsub(/ \.+ */, " ... ")  # ctest pads every name to the longest one
  }
  { print; fflush() }'
