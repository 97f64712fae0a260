#!/usr/bin/env bash
# Extracts the message catalogue templates: kitbox.pot for the utilities' own messages (marked _()
# and ngettext(), looked up in the text domain "kitbox") and portkit.pot for the support library's
# (marked portkit_() and dngettext(), text domain "portkit"), wherever in src/ and lib/ they are
# used. N_() only marks a text, so it counts for kitbox in src/ and for portkit in lib/.
# Usage: scripts/pot.sh [OUTPUT_DIR], po/ by default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/po}" && cd "${1:-$root/po}" && pwd)
cd "$root"
version=$(sed -n 's/^project(kitbox VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# extract DOMAIN "KEYWORD..." "PATH..." ["KEYWORD..." "PATH..."]...: each group's keywords are
# looked for only in its paths.
extract() {
  local domain=$1
  shift
  local options=(--language=C++ --from-code=UTF-8 --add-comments=TRANSLATORS:
                 --sort-by-file --package-name=kitbox --package-version="$version"
                 --msgid-bugs-address=bug-kitbox@example.org --output="$out/$domain.pot")
  rm -f "$out/$domain.pot"
  while (($# > 0)); do
    local keywords=(--keyword) sources dirs
    for keyword in $1; do keywords+=("--keyword=$keyword"); done
    read -ra dirs <<<"$2"
    mapfile -t sources < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
    shift 2
    local join=()
    [[ -e $out/$domain.pot ]] && join=(--join-existing)
    xgettext "${options[@]}" "${join[@]}" "${keywords[@]}" "${sources[@]}"
  done
  echo "$out/$domain.pot: $(($(grep -c '^msgid ' "$out/$domain.pot") - 1)) messages"
}

extract kitbox "_ ngettext:1,2" "src lib" "N_" src
extract portkit "portkit_ dngettext:2,3" "src lib" "N_" lib
