#!/usr/bin/env bash
# plugin-static: loading a 100,000-line configuration against inih into a hash map, a 50-line one, and
# user_to_uid through the plug-in against a direct getpwnam_r; then xlator-static reading 31 files that
# each include the next one twice, which a load stops expanding at its include budget.
set -euo pipefail
"$BUILD/bench/plugin-static/plugin-static-bench"

graph=$(mktemp -d)
trap 'rm -rf "$graph"' EXIT
levels=30
for ((k = 0; k <= levels; ++k)); do
  {
    if ((k == 0)); then echo '[s]'; fi
    echo "t$k = $k"
    if ((k < levels)); then printf 'include = g%d.conf\ninclude = g%d.conf\n' $((k + 1)) $((k + 1)); fi
  } >"$graph/g$k.conf"
done
times=()
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$BUILD/bin/xlator-static" -c "$graph/g0.conf" get s "t$levels" >/dev/null 2>&1
  times+=($((($(date +%s%N) - start) / 1000)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
awk -v us="$median" 'BEGIN {
  ms = us / 1000
  printf "target: xlator-static get through 31 files each including the next twice | %.2f ms | at most 250.00 ms | %s\n",
    ms, ms <= 250 ? "met" : "missed"
}'
