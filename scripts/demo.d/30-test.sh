#!/usr/bin/env bash
# test: a few expressions and their exit statuses (0 true, 1 false, 2 malformed).
set -uo pipefail
program="$BUILD/bin/test"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/file"
ln -s missing "$work/dangling"
export LC_ALL=C

show() {
  local shown="" word
  for word in "$@"; do shown+=" $(printf '%q' "$word")"; done
  echo "\$ test${shown//$work/\$dir}"
  "$program" "$@" 2>&1
  echo "  -> exit status $?"
}

show
show abc
show ''
show abc = abc
show 12345678901234567890 -lt 12345678901234567891
show -l hello -eq 5
show ! -e "$work/dangling" -a -h "$work/dangling"
show -f "$work/file" -a '(' -d "$work" -o -z x ')'
show 007 -eq 7
show abc def
show 4x -eq 4
show '(' x y
show a b c d e
