#!/usr/bin/env bash
# Installs a kernel's headers, as a user upgrading a kernel would, in minimal Debian 12 and 13
# trees (scripts/debian-tree.sh) where the installed kmod-842 tree is added to DKMS, and checks
# that no kernel package is broken by it: with the kernel source of the series installed first,
# DKMS builds 842.ko and the library modules for the new kernel; without any kernel source, DKMS
# builds nothing; with only the source of another series, DKMS builds nothing automatically, and
# asked to build for the kernel it refuses with its own message. apt-get must succeed every time.
#
#   check-dkms.sh [BUILD_DIR]
#
# BUILD_DIR (default build) holds the configured build whose kmod-842 component is installed;
# the trees are cached under BUILD_DIR/kernel-cache/trees and unpacked in BUILD_DIR/dkms-check.
# Needs root and the package registry. CHECK_DKMS_RELEASES="trixie" checks only the releases
# named.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$source_dir/build}")
runs=$build/dkms-check
failed=0

check() {
  local ok=$1
  shift
  if ((ok)); then
    echo "pass: $*"
  else
    echo "FAIL: $*"
    failed=1
  fi
}

# Runs the case $2 ("with-source", "without-source" or "other-source") of release $1 in a fresh tree; the output
# of the apt-get runs goes to the case's log.
run_case() {
  local release=$1 kind=$2 root=$runs/$1-$2 log=$runs/$1-$2.log status=0 series modules
  KITBOX_TREE_CACHE=$build/kernel-cache/trees "$source_dir/scripts/debian-tree.sh" create "$release" "$root" \
    dkms xz-utils
  cmake --install "$build" --component kmod-842 --prefix "$root/usr" >/dev/null
  # The kernel the headers are for: the release's own, that linux-headers-amd64 names.
  "$source_dir/scripts/debian-tree.sh" run "$root" sh -c '
    set -e
    apt-get update -q
    version=$(ls -d /usr/src/842-* | sed "s|.*/842-||")
    dkms add "842/$version"
    release=$(apt-cache depends linux-headers-amd64 | sed -n "s/.*Depends: linux-headers-\(.*-amd64\)$/\1/p" | head -n 1)
    series=$(echo "$release" | cut -d . -f 1,2)
    echo "kernel: $release"
    case $1 in
      with-source) DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "linux-source-$series" ;;
      # Stands for the kernel source of a series other than the kernel'"'"'s.
      other-source) : >/usr/src/linux-source-0.1.tar.xz ;;
    esac
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "linux-headers-$release"
    [ "$1" != other-source ] || dkms install "842/$version" -k "$release" || echo "dkms install: status $?"
    ls "/lib/modules/$release/updates/dkms/" 2>/dev/null | sed "s/^/installed: /"
    ' sh "$kind" >"$log" 2>&1 || status=$?
  series=$(sed -n 's/^kernel: //p' "$log")
  check "$((status == 0))" "$release, $kind: apt-get install of the headers of $series exits $status"
  modules=$(sed -n 's/^installed: //p' "$log" | sed 's/\.ko.*//' | sort | paste -s -d ' ')
  if [[ $kind == with-source ]]; then
    check "$([[ $modules == "842 842_compress 842_decompress" ]] && echo 1 || echo 0)" \
      "$release, $kind: DKMS installs 842, 842_compress and 842_decompress (got '$modules')"
  elif [[ $kind == other-source ]]; then
    check "$([[ -z $modules ]] && grep -q 'BUILD_EXCLUSIVE' "$log" && echo 1 || echo 0)" \
      "$release, $kind: DKMS builds nothing, and refuses the kernel with its own message (got '$modules')"
  else
    check "$([[ -z $modules ]] && echo 1 || echo 0)" \
      "$release, $kind: DKMS leaves the kernel alone, installing nothing (got '$modules')"
  fi
  ((failed == 0)) || tail -n 30 "$log"
}

[[ $(id -u) -eq 0 ]] || { echo "check-dkms: needs root"; exit 1; }
mkdir -p "$runs"
for release in ${CHECK_DKMS_RELEASES:-bookworm trixie}; do
  for kind in without-source with-source other-source; do
    run_case "$release" "$kind"
  done
done
exit "$failed"
