#!/usr/bin/env bash
# Configures the build directory BUILD only when it has no build tree yet or when a setting given
# differs from the one it was configured with, and says which; every setting not given keeps the
# value of the first configure (CMake's cache).
#
#   configure.sh BUILD [-DNAME[:TYPE]=VALUE...]
set -euo pipefail
build=$1
shift
cache=$build/CMakeCache.txt
command=(cmake -S . -B "$build" -G Ninja "$@")

if [[ ! -f $build/build.ninja || ! -f $cache ]]; then
  echo "configure: new build tree $build${*:+ with $*}"
  "${command[@]}" >/dev/null
  exit
fi
# One line per setting that differs from the cached one; a name given twice counts with its last
# value, as CMake takes it.
names=()
declare -A values=()
others=()
for setting in "$@"; do
  [[ $setting == -D*=* ]] || { others+=("$setting"); continue; }
  name=${setting#-D}
  value=${name#*=}
  name=${name%%=*}
  name=${name%%:*}
  [[ -v values[$name] ]] || names+=("$name")
  values[$name]=$value
done
changed=()
for name in "${names[@]}"; do
  cached=$(sed -n "s/^$name:[^=]*=//p" "$cache")
  [[ $cached == "${values[$name]}" ]] || changed+=("$name changes from '$cached' to '${values[$name]}'")
done
for setting in "${others[@]}"; do changed+=("$setting given"); done
((${#changed[@]})) || exit 0
for line in "${changed[@]}"; do
  echo "configure: $build: $line"
done
"${command[@]}" >/dev/null
