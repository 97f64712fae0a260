#!/usr/bin/env bash
# Quoting engine throughput in MB/s on mixed file names, in the "C" locale and in a UTF-8 locale
# (figures without a target).
set -euo pipefail
bench="$BUILD/bench/lib/kitbox-quote-bench"
if [ ! -x "$bench" ]; then
  echo "kitbox-quote-bench not built; skipped"
  exit 0
fi
for locale in C C.UTF-8; do
  LC_ALL=$locale "$bench" --benchmark_format=json --benchmark_min_time=0.2 2>/dev/null |
    python3 -c '
import json, sys
locale = sys.argv[1]
for run in json.load(sys.stdin)["benchmarks"]:
    name, rate = run["name"], run["bytes_per_second"] / 1e6
    print(f"figure: {name} in {locale} | {rate:.1f} MB/s")
' "$locale"
done
