#!/usr/bin/env bash
# Extracts the message catalogue templates: kitbox.pot for the utilities' own messages (src/,
# looked up in the text domain "kitbox", as are the help trailer's lines about the utilities'
# own documentation) and portkit.pot for the support library's (lib/, text domain "portkit"). Usage: scripts/pot.sh [OUTPUT_DIR], po/ by default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/po}" && cd "${1:-$root/po}" && pwd)
cd "$root"
version=$(sed -n 's/^project(kitbox VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# extract DOMAIN "PATH..." KEYWORD...
extract() {
  local domain=$1 paths=$2
  shift 2
  local options=(--language=C++ --from-code=UTF-8 --keyword --add-comments=TRANSLATORS:
                 --sort-by-file --package-name=kitbox --package-version="$version"
                 --msgid-bugs-address=bug-kitbox@example.org --output="$out/$domain.pot")
  for keyword in "$@"; do options+=("--keyword=$keyword"); done
  local sources
  mapfile -t sources < <(find $paths -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
  xgettext "${options[@]}" "${sources[@]}"
  echo "$out/$domain.pot: $(($(grep -c '^msgid ' "$out/$domain.pot") - 1)) messages"
}

extract kitbox "src lib/help-trailer.cpp" _ N_ ngettext:1,2
extract portkit lib portkit_ N_ dngettext:2,3
