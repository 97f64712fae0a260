#!/usr/bin/env bash
# Runs every benchmark (scripts/bench.d/*.sh) against the build tree; each prints its figures and ratios.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
export BUILD="$build" SOURCE="$(dirname "$here")"
status=0
for part in "$here"/bench.d/*.sh; do
  [[ -e $part ]] || continue
  echo "==== $(basename "$part" .sh)"
  bash "$part" || status=1
  echo
done
exit $status
