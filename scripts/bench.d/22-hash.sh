#!/usr/bin/env bash
# Hash table as the installer uses it: per-entry cost of a lookup plus an insertion while a set
# grows from 79 buckets, beside the same work in a table made at its final size (the difference is
# the price of growth: every entry is rehashed and moved about 3.4 times over all resizes), the
# fraction of buckets in use at the end (target: at most 0.8), and remove/insert churn.
set -euo pipefail
bench="$BUILD/bench/lib/kitbox-hash-bench"
if [ ! -x "$bench" ]; then
  echo "kitbox-hash-bench not built; skipped"
  exit 0
fi
"$bench" --benchmark_format=json --benchmark_min_time=0.3 2>/dev/null | python3 -c '
import json, sys
runs = {r["name"]: r for r in json.load(sys.stdin)["benchmarks"]}
def per_entry(name):
    return 1e9 / runs[name]["items_per_second"]
for n in (10000, 100000):
    grow, fixed = per_entry(f"growing/{n}"), per_entry(f"presized/{n}")
    load = runs[f"growing/{n}"]["load"]
    ratio = grow / fixed
    print(f"hash {n:>6} entries: growing {grow:6.1f} ns/entry, presized {fixed:6.1f} ns/entry "
          f"(growth {ratio:.2f}x), buckets in use {load:.3f}")
    verdict = "met" if load <= 0.8 else "missed"
    print(f"target: buckets in use after growing to {n} entries | {load:.3f} | at most 0.800 | {verdict}")
pair = per_entry("churn/100000")
print(f"figure: remove+insert churn at 100000 entries | {pair:.1f} ns/pair")
'
