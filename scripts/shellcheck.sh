#!/usr/bin/env bash
# Runs shellcheck on every shell script the repository tracks (by the .sh suffix or a shell on
# the #! line, sourced files and Debian's maintainer scripts and tests among them), following
# the files they source; fails on any finding, notes and style included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!.*/(env )?(ba|da)?sh( |$)'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z)
shellcheck --external-sources --severity=style "${scripts[@]}"
echo "shellcheck: no findings in ${#scripts[@]} scripts"
