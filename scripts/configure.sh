#!/usr/bin/env bash
# Configures the build directory BUILD from the configure preset PRESET (CMakePresets.json) and
# the settings given, only when it has no build tree yet or when a setting (the preset's or one
# given, which wins where both name one) differs from the one it was configured with, and says
# which; every setting not named keeps the value of the first configure (CMake's cache).
#
#   configure.sh PRESET BUILD [-DNAME[:TYPE]=VALUE...]
set -euo pipefail
preset=$1
build=$2
shift 2
cache=$build/CMakeCache.txt
command=(cmake --preset "$preset" -B "$build" "$@")

if [[ ! -f $build/build.ninja || ! -f $cache ]]; then
  echo "configure: new build tree $build${*:+ with $*}"
  "${command[@]}" >/dev/null
  exit
fi
# The preset's settings, as CMake lists them (NAME[:TYPE]="VALUE" under "Preset CMake variables:",
# before its environment), ahead of those given.
mapfile -t settings < <(cmake --preset "$preset" -N |
  sed -n '/^Preset CMake variables:$/,/^Preset /s/^  \([^=]*\)="\(.*\)"$/-D\1=\2/p')
settings+=("$@")
# One line per setting that differs from the cached one; a name given twice counts with its last
# value, as CMake takes it.
names=()
declare -A values=()
others=()
for setting in "${settings[@]}"; do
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
