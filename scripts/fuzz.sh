#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for the given number of
# seconds on its seed corpus (tests/fuzz/<target>/corpus) and kept reproducers; every new crash,
# leak, sanitizer report or hang is written to tests/fuzz/<target>/regressions/ (which the normal
# suite replays) and fails the run. FUZZ_TARGETS (names, blank-separated) narrows the set;
# FUZZ_CORPUS_OUT=DIR keeps each target's grown corpus in DIR/<target>.
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
(cd "$root" && scripts/configure.sh fuzz build-fuzz)
cmake --build "$build" --target fuzz-targets -j "${JOBS:-$(nproc)}"
status=0
for target in "$build"/fuzz/fuzz-*; do
  name=$(basename "$target")
  name=${name#fuzz-}
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  data="$root/tests/fuzz/$name"
  mkdir -p "$data/regressions"
  work=$(mktemp -d)
  mkdir "$work/corpus"
  cp -r "$data/corpus"/. "$data/regressions"/. "$work/corpus"/ 2>/dev/null || true
  echo "==== fuzz $name for ${seconds}s"
  # Descriptors 1 and 2 of the target are closed (the evaluators print diagnostics); libFuzzer and
  # the sanitizers report on a copy of standard error.
  rc=0
  (cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
     -artifact_prefix="$data/regressions/" corpus >"$work/log" 2>&1) || rc=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|Test unit written)' "$work/log" || true
  if [ "$rc" != 0 ]; then
    echo "fuzz $name: FAILED (status $rc); the reproducer is in tests/fuzz/$name/regressions/"
    tail -n 60 "$work/log"
    status=1
  fi
  if [ -n "${FUZZ_CORPUS_OUT:-}" ]; then
    mkdir -p "$FUZZ_CORPUS_OUT/$name"
    cp -r "$work/corpus"/. "$FUZZ_CORPUS_OUT/$name"/
  fi
  rm -rf "$work"
done
exit $status
