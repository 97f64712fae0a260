#!/usr/bin/env bash
# Follows a system's life with the package 842-dkms in minimal Debian 12 and 13 trees
# (scripts/debian-tree.sh), one tree per release through all its steps: the package installed
# beside a kernel's headers, with or without a kernel source; a kernel update of the same series;
# a kernel of another series without its source (on Debian 13 the backports kernel); a kernel
# source installed afterwards; the package removed and purged. After every step apt-get must exit
# 0, and DKMS must have installed 842, 842_compress and 842_decompress for every kernel with
# headers as soon as any kernel source is in /usr/src (the library builds from any series'
# source), for none while there is no source or automatic builds are turned off, and none after
# the purge. Before the purge DKMS's own autopkgtest helper runs too, and every module DKMS then
# signs carries its key.
#
#   check-dkms.sh [BUILD_DIR [PACKAGE]]
#
# PACKAGE is the 842-dkms .deb (default: the one in BUILD_DIR/deb, built by scripts/deb.sh when
# missing). The trees are unpacked in BUILD_DIR/dkms-check, each step's log is there; the .debs
# apt downloads are kept in the tree cache (KITBOX_TREE_CACHE, default /var/cache/kitbox-trees),
# so that a later run downloads nothing it has. Needs root and the package registry.
# CHECK_DKMS_RELEASES="trixie" checks only the releases named.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$source_dir/build}")
package=${2-}
runs=$build/dkms-check
cache=${KITBOX_TREE_CACHE:-/var/cache/kitbox-trees}
tree=$source_dir/scripts/debian-tree.sh
failed=0
matrix=()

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

# Runs one step's command in the tree and prints, after the command's own output, its status and
# the state the step left: the kernels with headers, the kernel sources, DKMS's status lines and
# the files under updates/dkms.
# shellcheck disable=SC2317 # step runs it, as its command
in_tree() {
  # shellcheck disable=SC2016 # the tree's shell expands it
  "$tree" run "$root" sh -c '
    "$@"
    echo "status: $?"
    for build in /lib/modules/*/build; do
      [ -e "$build" ] || continue
      build=${build%/build}
      echo "kernel: ${build##*/}"
    done
    ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sed "s/^/source: /"
    dkms status 2>&1 | sed "s/^/dkms: /"
    ls -d /lib/modules/*/updates/dkms/* 2>/dev/null | sed "s/^/file: /"' sh "$@"
}

# shellcheck disable=SC2317 # step runs it, as its command
apt_install() {
  in_tree env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "$@"
}

# Step $1 of the release's life: the command that follows $2 runs in the tree; then its status
# must be 0, and the module must be installed for every kernel with headers ($2 = every) or for
# none ($2 = none). The step becomes a row of the matrix.
step() {
  local name=$1 expected=$2 log status kernels kernel sources installed built missing=() extra=()
  local before=$failed took=$SECONDS
  shift 2
  log=$runs/$release-$((++step_number)).log
  "$@" >"$log" 2>&1 || true
  took=$((SECONDS - took))
  status=$(sed -n 's/^status: //p' "$log" | tail -n 1)
  kernels=$(sed -n 's/^kernel: //p' "$log" | sort)
  sources=$(sed -n 's|^source: /usr/src/linux-source-\(.*\)\.tar\.xz$|\1|p' "$log" | paste -s -d ' ')
  installed=$(sed -n 's/^dkms: 842\/[^,]*, \([^,]*\), [^:]*: installed.*/\1/p' "$log" | sort)
  check "$((status == 0))" "$release, $name: the command exits ${status:-?}"
  for kernel in $kernels; do
    built=$(sed -n "s|^file: /lib/modules/$kernel/updates/dkms/\(842[_a-z]*\)\.ko.*|\1|p" "$log" | sort |
      paste -s -d ' ')
    if [[ $expected == every ]]; then
      grep -qxF "$kernel" <<<"$installed" && [[ $built == "842 842_compress 842_decompress" ]] ||
        missing+=("$kernel${built:+ ($built)}")
    else
      [[ -z $built ]] && ! grep -qxF "$kernel" <<<"$installed" || extra+=("$kernel")
    fi
  done
  if [[ $expected == every ]]; then
    check "$((${#missing[@]} == 0))" "$release, $name: DKMS installed the three modules for every kernel" \
      "with headers (sources: $sources)${missing[*]:+; missing for: ${missing[*]}}"
  else
    check "$((${#extra[@]} == 0))" "$release, $name: no kernel has the module" \
      "(sources: ${sources:-none})${extra[*]:+; it is there for: ${extra[*]}}"
  fi
  matrix+=("$release | $name | $(paste -s -d ' ' <<<"$kernels") | ${sources:-none} |\
 $(paste -s -d ' ' <<<"$installed") | $status | $took s")
  ((failed == before)) || tail -n 40 "$log"
}

# The generic kernels (not the cloud or real-time ones) whose release matches the pattern $1,
# among those the tree's package lists offer, oldest first.
kernels() {
  sed -n 's/^linux-headers-\(.*-amd64\)$/\1/p' "$runs/$release-packages" | grep -E "^$1" |
    grep -Ev -e '-(cloud|rt)-amd64$' | sort -V
}

# A fresh tree of the release with DKMS, the package and the archive's later suites; the .debs of
# earlier runs are put in apt's cache.
prepare() {
  local mirror security
  mirror=$("$tree" mirror)
  security=${mirror%/debian}/debian-security
  "$tree" create "$release" "$root" dkms xz-utils
  {
    echo "deb $security $release-security main"
    [[ $release == bookworm ]] || echo "deb $mirror $release-backports main"
  } >"$root/etc/apt/sources.list.d/later-suites.list"
  mkdir -p "$cache/debs-$release"
  cp "$cache/debs-$release/." "$root/var/cache/apt/archives/" -r
  # The package comes from a repository of its own, as from an archive.
  mkdir -p "$root/srv/repository"
  cp "$package" "$root/srv/repository/842-dkms.deb"
  {
    dpkg-deb -f "$package"
    echo "Filename: ./842-dkms.deb"
    echo "Size: $(stat -c %s "$package")"
    echo "SHA256: $(sha256sum <"$package" | cut -d ' ' -f 1)"
  } >"$root/srv/repository/Packages"
  echo "deb [trusted=yes] file:/srv/repository ./" >"$root/etc/apt/sources.list.d/842-dkms.list"
  "$tree" run "$root" sh -c 'apt-get update -q >/dev/null && apt-cache pkgnames linux-headers-' \
    >"$runs/$release-packages"
}

# DKMS's own test of a DKMS package: it reinstalls the package, builds and installs the module
# for every kernel with headers, and installs openssl, with which DKMS makes its key and signs
# what it builds. It leaves automatic builds off for the whole system, which is undone.
# shellcheck disable=SC2317 # step runs it, as its command
dkms_autopkgtest() {
  # shellcheck disable=SC2016 # the tree's shell expands it
  in_tree sh -c 'status=0
    /usr/lib/dkms/dkms-autopkgtest 842-dkms || status=$?
    rm -f /etc/dkms/no-autoinstall
    for file in /lib/modules/*/updates/dkms/842.ko*; do
      [ -e "$file" ] && echo "signer: $file: $(modinfo -F signer "$file")"
    done
    exit "$status"'
}

# Every 842.ko of the last step is signed by the key DKMS made.
check_signed() {
  local log=$runs/$release-$step_number.log unsigned
  unsigned=$(grep '^signer: ' "$log" | grep -v ': DKMS module signing key$' | sed 's/^signer: //') || true
  check "$([[ -z $unsigned ]] && grep -q '^signer: ' "$log" && echo 1 || echo 0)" \
    "$release: DKMS signed the module for every kernel with its own key${unsigned:+; not: $unsigned}"
}

keep_downloads() {
  cp -n "$root"/var/cache/apt/archives/*.deb "$cache/debs-$release/" 2>/dev/null || true
}

# Debian 12 (DKMS 3.0): the package comes without a kernel source, so nothing can be built until
# one is installed, which builds for the kernels already there unless the administrator turned
# automatic builds off; then kernels of both series are installed beside it.
life_bookworm() {
  step "headers of $old (no package yet)" none apt_install "linux-headers-$old"
  step "842-dkms without a kernel source" none apt_install --no-install-recommends 842-dkms
  step "same-series update $mid, no source" none apt_install "linux-headers-$mid"
  step "linux-source afterwards, automatic builds turned off" none in_tree sh -c 'touch /etc/dkms/no-autoinstall &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 linux-source'
  step "automatic builds on again, linux-source-6.1 reinstalled" every in_tree sh -c 'rm /etc/dkms/no-autoinstall &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 --reinstall linux-source-6.1'
  step "another series, $other, without its source" every apt_install "linux-headers-$other"
  step "same-series update $new beside it" every apt_install "linux-headers-$new"
  step "DKMS's autopkgtest helper" every dkms_autopkgtest
  check_signed
  step "remove and purge 842-dkms" none apt_install --purge 842-dkms-
}

# Debian 13 (DKMS 3.2): the package without a kernel source, where DKMS skips each kernel, and a
# same-series update; then what the package recommends (the release's kernel source), the
# backports kernel of another series, another same-series update, and the backports kernel's own
# source.
life_trixie() {
  step "headers of $old (no package yet)" none apt_install "linux-headers-$old"
  step "842-dkms without a kernel source" none apt_install --no-install-recommends 842-dkms
  step "same-series update $mid, no source" none apt_install "linux-headers-$mid"
  step "linux-source afterwards (what 842-dkms recommends)" every apt_install linux-source
  # Only the kernel from backports: with -t, apt would also move the installed linux-source to
  # the backports kernel's series.
  step "backports kernel $other, without its source" every apt_install "linux-headers-$other/$release-backports"
  step "same-series update $new" every apt_install "linux-headers-$new"
  step "linux-source-$(cut -d . -f 1,2 <<<"$other") afterwards" every apt_install \
    "linux-source-$(cut -d . -f 1,2 <<<"$other")/$release-backports"
  step "DKMS's autopkgtest helper" every dkms_autopkgtest
  check_signed
  step "remove and purge 842-dkms" none apt_install --purge 842-dkms-
}

[[ $(id -u) -eq 0 ]] || { echo "check-dkms: needs root"; exit 1; }
if [[ -z $package ]]; then
  package=$(compgen -G "$build/deb/842-dkms_*_all.deb" | tail -n 1) || true
  [[ -n $package ]] || { "$source_dir/scripts/deb.sh" build >/dev/null &&
    package=$(compgen -G "$source_dir/build/deb/842-dkms_*_all.deb" | tail -n 1); }
fi
package=$(realpath "$package")
mkdir -p "$runs"
for release in ${CHECK_DKMS_RELEASES:-bookworm trixie}; do
  began=$SECONDS
  root=$runs/$release-root
  step_number=0 mid=
  prepare
  case $release in
    bookworm)
      old=$(kernels '6\.1\.' | head -n 1) new=$(kernels '6\.1\.' | tail -n 1)
      mid=$(kernels '6\.1\.' | grep -vxF -e "$old" -e "$new" | tail -n 1)
      other=$(kernels '6\.12\.' | tail -n 1)
      ;;
    trixie)
      old=$(kernels '6\.12\.' | head -n 1) new=$(kernels '6\.12\.' | tail -n 1)
      mid=$(kernels '6\.12\.' | grep -vxF -e "$old" -e "$new" | tail -n 1)
      other=$(kernels '7\.' | tail -n 1)
      ;;
  esac
  echo "check-dkms: $release: kernels $old, ${mid:+$mid, }$new and $other; package $(basename "$package")"
  case $release in
    bookworm) life_bookworm || true ;;
    trixie) life_trixie || true ;;
  esac
  keep_downloads
  echo "check-dkms: $release took $((SECONDS - began)) s"
done
printf 'matrix: %s\n' "release | step | kernels with headers | kernel sources | DKMS module for | exit | time" \
  "${matrix[@]}"
exit "$failed"
