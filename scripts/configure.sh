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
changed=()
for setting in "$@"; do
  [[ $setting == -D*=* ]] || { changed+=("$setting"); continue; }
  name=${setting#-D}
  value=${name#*=}
  name=${name%%=*}
  name=${name%%:*}
  cached=$(sed -n "s/^$name:[^=]*=//p" "$cache")
  [[ $cached == "$value" ]] || changed+=("$name: '$cached' -> '$value'")
done
((${#changed[@]})) || exit 0
printf 'configure: %s in %s\n' "${changed[@]}" "$build"
"${command[@]}" >/dev/null
