#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for the given number of
# seconds on its seed corpus (tests/fuzz/<target>/corpus), keeping every reproducer it finds as
# tests/fuzz/<target>/regressions/ for the regression suite (replayed by make check).
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKITBOX_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz-targets
status=0
for target in "$build"/fuzz/fuzz-*; do
  name=$(basename "$target")
  name=${name#fuzz-}
  seeds="$root/tests/fuzz/$name/corpus"
  mkdir -p "$root/tests/fuzz/$name/regressions"
  work=$(mktemp -d)
  cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "==== fuzz $name for ${seconds}s"
  if ! (cd "$work" && "$target" -max_total_time="$seconds" -print_final_stats=1 \
          -artifact_prefix="$root/tests/fuzz/$name/regressions/" "$work" 2>&1 | tail -n 12); then
    status=1
  fi
  rm -rf "$work"
done
exit $status
