#!/usr/bin/env bash
# make deb and make check-deb.
#
#   deb.sh build    builds the binary packages of debian/ from a copy of the tracked sources, into
#                   build/deb/ (packages, .changes, .buildinfo and the build log build.log)
#   deb.sh check    builds them, checks the build log with blhc and every package with lintian
#                   (neither may report anything), then installs, uses, removes and purges them in
#                   a fresh minimal Debian 12 tree (scripts/deb-cycle.sh); needs root
#
# The packages the package build needs are installed when missing (as root), like scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/deb
tools=(debhelper dh-dkms dpkg-dev blhc lintian)
# What the tree has before our packages come: what they depend on, the compiler and pkg-config
# for the program linked against libpeqshim, the kernel headers DKMS builds the module for and the
# kernel source it takes the 842 library from (842-dkms recommends it).
tree_packages=(dkms xz-utils g++ pkg-config linux-headers-amd64 linux-source)

need_tools() {
  local missing=() pkg
  for pkg in "${tools[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) == "install ok installed" ]] || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  [[ $(id -u) -eq 0 ]] || { echo "deb: missing packages; run as root: apt-get install ${missing[*]}" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}" >/dev/null
}

build_packages() {
  local version source began=$SECONDS
  version=$(dpkg-parsechangelog -l debian/changelog -S Version)
  source=$out/kitbox-$version
  rm -rf "$out"
  mkdir -p "$source"
  # The working tree's files that git does not ignore: nothing of a build tree gets in.
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$source"
  echo "deb: building the packages of kitbox $version in $source"
  if ! (cd "$source" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" \
    dpkg-buildpackage -b -uc -us) >"$out/build.log" 2>&1; then
    tail -n 30 "$out/build.log" >&2
    echo "deb: the package build failed; the whole log is $out/build.log" >&2
    exit 1
  fi
  rm -rf "$source"
  echo "deb: built in $((SECONDS - began)) s:"
  (cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')
}

check_log() {
  local report
  report=$(blhc --bindnow "$out/build.log") || true
  if [[ -n $report ]]; then
    echo "$report" >&2
    echo "deb: blhc found compiler or linker lines without Debian's flags" >&2
    exit 1
  fi
  echo "deb: blhc: nothing to report"
}

check_lintian() {
  local report
  report=$(lintian --fail-on error,warning --display-info "$out"/*.changes 2>&1 | grep -v "^running with root privileges") ||
    { echo "$report" >&2; echo "deb: lintian reports errors or warnings" >&2; exit 1; }
  echo "deb: lintian: no errors, no warnings$([[ -n $report ]] && printf ', %s informational tag(s):\n%s' \
    "$(grep -c '^I:' <<<"$report")" "$report")"
}

check_cycle() {
  local tree=$out/tree began=$SECONDS
  scripts/debian-tree.sh create bookworm "$tree" "${tree_packages[@]}"
  mkdir -p "$tree/root/kitbox"
  cp "$out"/*.deb scripts/deb-cycle.sh tests/eptr-shim/peq_caller.cpp "$tree/root/kitbox/"
  scripts/debian-tree.sh run "$tree" bash /root/kitbox/deb-cycle.sh /root/kitbox
  rm -rf "$tree"
  echo "deb: the install, use, remove and purge cycle took $((SECONDS - began)) s"
}

need_tools
case ${1-} in
  build) build_packages ;;
  check)
    [[ $(id -u) -eq 0 ]] || { echo "deb: check-deb needs root (for the Debian tree)" >&2; exit 1; }
    build_packages
    check_log
    check_lintian
    check_cycle
    ;;
  *) echo "usage: deb.sh build|check" >&2; exit 2 ;;
esac
