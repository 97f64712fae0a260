#!/usr/bin/env bash
# Runs every benchmark (scripts/bench.d/*.sh) against the build tree, then prints one table of all
# their targets and writes the same to BUILD/bench-summary.json.
#
# Each benchmark prints its figures as it likes and, for each of its targets, one line
#   target: NAME | FIGURE | TARGET | VERDICT
# where NAME says what is measured ("test_short/C against the exit-only floor"), FIGURE is the
# measured value with its unit ("1.04x"), TARGET the bound ("at most 1.10x") and VERDICT is "met",
# "missed" or "not measured". A figure that has no target is printed as
#   figure: NAME | FIGURE
# A benchmark that prints neither shows in the table as "no target line", one that fails as a
# target not measured, and a target line in another form with its text and the verdict
# "unparsed". The benchmark's name in the table is its script's name without the ordering number
# (20-quote.sh: quote).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(dirname "$here")
export BUILD="$build" SOURCE
status=0
lines=$(mktemp) output=$(mktemp)
trap 'rm -f "$lines" "$output"' EXIT
for part in "$here"/bench.d/*.sh; do
  [[ -e $part ]] || continue
  name=$(basename "$part" .sh)
  name=${name#[0-9]*-}
  echo "==== $name"
  part_status=0
  bash "$part" | tee "$output" || part_status=$?
  if ((part_status)); then
    status=1
    echo "target: the run itself | exit status $part_status | exit status 0 | not measured" >>"$output"
  fi
  grep -q -E '^(target|figure): ' "$output" || echo "none: no target line" >"$output"
  sed -n -E "s/^(target|figure|none): /$name | \1 | /p" "$output" >>"$lines"
  echo
done
python3 - "$lines" "$build/bench-summary.json" <<'PY'
import json, sys
rows = []
for line in open(sys.argv[1]):
    benchmark, kind, *fields = [field.strip() for field in line.split("|")]
    if kind == "target" and len(fields) == 4:
        rows.append(dict(zip(("benchmark", "name", "figure", "target", "verdict"), [benchmark] + fields)))
    elif kind == "figure" and len(fields) == 2:
        rows.append({"benchmark": benchmark, "name": fields[0], "figure": fields[1], "target": "", "verdict": ""})
    elif kind == "none":
        rows.append({"benchmark": benchmark, "name": fields[0], "figure": "", "target": "", "verdict": ""})
    else:
        rows.append({"benchmark": benchmark, "name": " | ".join(fields), "figure": "", "target": "",
                     "verdict": "unparsed"})
with open(sys.argv[2], "w") as out:
    json.dump(rows, out, indent=1)
    out.write("\n")
columns = ("benchmark", "name", "figure", "target", "verdict")
widths = {c: max(len(c), *(len(r[c]) for r in rows)) if rows else len(c) for c in columns}
print("==== summary (also in " + sys.argv[2] + ")")
for row in [dict(zip(columns, columns))] + rows:
    print("  ".join(row[c].ljust(widths[c]) for c in columns).rstrip())
verdicts = [r["verdict"] for r in rows if r["verdict"]]
print(f"{verdicts.count('met')} of {len(verdicts)} targets met, {verdicts.count('missed')} missed, "
      f"{verdicts.count('not measured')} not measured, {verdicts.count('unparsed')} not in the line format")
PY
exit $status
