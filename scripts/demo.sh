#!/usr/bin/env bash
# Shows every component at work: runs each scripts/demo.d/*.sh in order against the build tree.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(dirname "$here")
export BUILD="$build" SOURCE
for part in "$here"/demo.d/*.sh; do
  [[ -e $part ]] || continue
  echo "==== $(basename "$part" .sh)"
  bash "$part"
  echo
done
