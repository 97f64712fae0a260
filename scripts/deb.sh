#!/usr/bin/env bash
# make deb and make check-deb.
#
#   deb.sh build    builds the source package and the binary packages of debian/ from a copy of the
#                   tracked sources, into build/deb/ (the packages, .dsc and source tarball,
#                   .changes, .buildinfo and the build log build.log); as an ordinary user when
#                   the Build-Depends of debian/control are installed, else as root, which
#                   installs them (apt-get build-dep) and nothing else
#   deb.sh check    in a fresh minimal tree of Debian 12 and one of Debian 13, builds the source
#                   and binary packages as an ordinary user, checks the build log with blhc and
#                   the source and every package with lintian --pedantic (neither may report a
#                   warning or an error), into build/deb/RELEASE/, and has piuparts install and
#                   purge them there, each alone and all together; then installs Debian 12's
#                   packages in a fresh Debian 12 tree, has autopkgtest run debian/tests on them,
#                   checks DKMS's builds, removes and purges them (scripts/deb-cycle.sh); needs root
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/deb
releases=(bookworm trixie)
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' debian/changelog)
# What the cycle's tree has before our packages come: autopkgtest, what the packages and their
# tests depend on (the compiler and pkg-config for the program linked against libpeqshim), the
# kernel headers DKMS builds the module for and the kernel source it takes the 842 library from
# (842-dkms recommends it).
tree_packages=(autopkgtest dkms xz-utils g++ pkgconf linux-headers-amd64 linux-source)

die() {
  echo "deb: $*" >&2
  exit 1
}

# The package names of debian/control's Build-Depends, each first alternative without its
# version, architecture or profile restrictions.
build_depends() {
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
       on && /^[ \t]/ { print; next }
       { on = 0 }' debian/control | tr ',' '\n' |
    sed -e 's/|.*//' -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' -e 's/[[:space:]]//g' | grep -v '^$'
}

need_build_depends() {
  local unmet
  unmet=$(dpkg-checkbuilddeps 2>&1) && return 0
  [[ $(id -u) -eq 0 ]] ||
    die "the package build needs what debian/control lists; run as root: apt-get build-dep ./ (${unmet##*: })"
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends ./ \
    >/dev/null
}

# Copies the working tree's files that git does not ignore (nothing of a build tree gets in) to
# DIR/kitbox-VERSION.
copy_sources() {
  local source=$1/kitbox-$version
  rm -rf "$source"
  mkdir -p "$source"
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$source"
}

build_packages() {
  local began=$SECONDS
  need_build_depends
  rm -rf "$out"
  mkdir -p "$out"
  copy_sources "$out"
  echo "deb: building the source and binary packages of kitbox $version in $out"
  if ! (cd "$out/kitbox-$version" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" \
    dpkg-buildpackage -uc -us) >"$out/build.log" 2>&1; then
    tail -n 30 "$out/build.log" >&2
    die "the package build failed; the whole log is $out/build.log"
  fi
  rm -rf "$out/kitbox-$version"
  echo "deb: built in $((SECONDS - began)) s:"
  (cd "$out" && find . -maxdepth 1 \( -name '*.deb' -o -name '*.dsc' \) | sort | sed 's|^\./|  |')
}

# Runs inside a release's tree, in /build (readable by all), as uid 65534: the package build,
# blhc on its log and lintian on its .changes (the source package and every binary one).
# shellcheck disable=SC2016
build_and_lint='
set -euo pipefail
cd /build/kitbox-$1
DEB_BUILD_OPTIONS="parallel=$2" dpkg-buildpackage -uc -us >../build.log 2>&1 ||
  { tail -n 30 ../build.log >&2; echo "deb: the package build failed" >&2; exit 1; }
cd ..
rm -rf "kitbox-$1"
blhc_report=$(blhc --bindnow build.log) || true
[[ -z $blhc_report ]] ||
  { echo "$blhc_report" >&2; echo "deb: blhc found compiler or linker lines without the hardening flags" >&2; exit 1; }
echo "deb: blhc: nothing to report"
status=0
lintian_report=$(lintian --pedantic -I -E --fail-on error,warning ./*.changes 2>&1) || status=$?
[[ -z $lintian_report ]] || echo "$lintian_report"
((status == 0)) || { echo "deb: lintian reports errors or warnings" >&2; exit 1; }
echo "deb: lintian --pedantic -I -E: no errors, no warnings on the source and $(ls ./*.deb | wc -l) packages"
'

# Builds and lints the packages in a fresh tree of the release, into $out/RELEASE/.
build_in_tree() {
  local release=$1 began=$SECONDS
  local tree=$out/$release-tree
  mapfile -t depends < <(build_depends)
  scripts/debian-tree.sh create "$release" "$tree" build-essential blhc lintian "${depends[@]}"
  mkdir -m 0755 "$tree/build"
  copy_sources "$tree/build"
  chown -R 65534:65534 "$tree/build"
  echo "deb: building and linting in a fresh $release tree"
  scripts/debian-tree.sh run "$tree" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME=/build bash -c "$build_and_lint" sh "$version" "${JOBS:-$(nproc)}"
  rm -rf "${out:?}/$release"
  mkdir -p "$out/$release"
  find "$tree/build" -maxdepth 1 -type f -exec cp -t "$out/$release" {} +
  rm -rf "$tree"
  echo "deb: $release: built and linted in $((SECONDS - began)) s"
}

# piuparts on a release's packages (not the debug symbols): each alone, then all together,
# installed into and purged from a fresh minimal tree of that release, which must be left as it
# was. Debian 13's debconf leaves its own temporary directory behind after any package that uses
# it; that is not ours.
check_piuparts() {
  local release=$1 began=$SECONDS base mirror debs=() deb log
  base=$(scripts/debian-tree.sh tarball "$release")
  mirror=$(scripts/debian-tree.sh mirror)
  mapfile -t debs < <(find "$out/$release" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
  for deb in "${debs[@]}" all; do
    log=$out/$release/piuparts-$(basename "${deb%%_*}").log
    if [[ $deb == all ]]; then set -- "${debs[@]}"; else set -- "$deb"; fi
    piuparts --basetgz="$base" -d "$release" -m "$mirror" --no-upgrade-test \
      --ignore=/var/cache/debconf/tmp.ci/ --log-file="$log" "$@" >/dev/null 2>&1 ||
      { grep -E 'ERROR|FAIL' "$log" | head -n 20 >&2; die "piuparts failed on $release for ${deb##*/} (log: $log)"; }
  done
  echo "deb: $release: piuparts passed each of ${#debs[@]} packages alone and all together in $((SECONDS - began)) s"
}

check_cycle() {
  local tree=$out/tree began=$SECONDS
  scripts/debian-tree.sh create bookworm "$tree" "${tree_packages[@]}"
  mkdir -p "$tree/root/kitbox"
  cp "$out"/bookworm/*.deb scripts/deb-cycle.sh "$tree/root/kitbox/"
  copy_sources "$tree/root/kitbox"
  mv "$tree/root/kitbox/kitbox-$version" "$tree/root/kitbox/source"
  scripts/debian-tree.sh run "$tree" bash /root/kitbox/deb-cycle.sh /root/kitbox
  rm -rf "$tree"
  echo "deb: the install, use, remove and purge cycle took $((SECONDS - began)) s"
}

case ${1-} in
  build) build_packages ;;
  check)
    [[ $(id -u) -eq 0 ]] || die "check-deb needs root (for the Debian trees)"
    rm -rf "$out"
    mkdir -p "$out"
    command -v piuparts >/dev/null ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends \
        piuparts >/dev/null
    for release in "${releases[@]}"; do
      build_in_tree "$release"
      check_piuparts "$release"
    done
    check_cycle
    ;;
  *) echo "usage: deb.sh build|check" >&2; exit 2 ;;
esac
