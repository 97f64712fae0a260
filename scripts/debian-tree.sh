#!/usr/bin/env bash
# Minimal Debian trees for the checks that must run on a release this machine is not, or on a
# machine with nothing installed: made once with debootstrap, kept as a tarball, and unpacked fresh
# for every use.
#
#   debian-tree.sh create RELEASE DIR [PACKAGE...]
#       DIR becomes a new minbase tree of RELEASE ("bookworm", "trixie") with the packages added.
#       The tree is unpacked from $KITBOX_TREE_CACHE/RELEASE[-PACKAGES].tar.gz, which is made on
#       first use (default cache /var/cache/kitbox-trees, outside any clone, so that it outlives
#       one); a cached tree needs no network. An existing DIR is replaced.
#   debian-tree.sh run DIR COMMAND [ARG...]
#       Runs COMMAND as root inside DIR, in mount and process namespaces of its own: /proc, /sys,
#       /dev and a private /tmp are mounted, the host's name resolution is copied, and every
#       process the command leaves is ended with it. The environment is reset to PATH, HOME, TERM,
#       LANG=C.UTF-8 and, where set, CI and JOBS.
#   debian-tree.sh tarball RELEASE [PACKAGE...]
#       Prints the name of the cached tarball of that tree, made when missing (for tools that
#       unpack a tree themselves, such as piuparts).
#   debian-tree.sh mirror
#       Prints the archive the trees are made from.
#
# The mirror is the one the host's own apt sources use (KITBOX_DEBIAN_MIRROR overrides it). Needs
# root; debootstrap is installed when missing.
set -euo pipefail

die() {
  echo "debian-tree: $*" >&2
  exit 1
}

# The first archive (not the security archive) that this machine's apt sources name.
host_mirror() {
  [[ -n ${KITBOX_DEBIAN_MIRROR-} ]] && { echo "$KITBOX_DEBIAN_MIRROR"; return; }
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' |
    tr ' ' '\n' | grep -v -e '-security' -e '^$' | head -n 1) || true
  [[ -n $uri ]] || uri=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
    /etc/apt/sources.list 2>/dev/null | grep -v -e '-security' | head -n 1) || true
  [[ -n $uri ]] || die "no Debian archive in this machine's apt sources (set KITBOX_DEBIAN_MIRROR)"
  echo "$uri"
}

need_debootstrap() {
  command -v debootstrap >/dev/null && return
  # A fresh machine may have no package lists yet.
  apt-get -q -o DPkg::Lock::Timeout=600 update >/dev/null || die "cannot update the package lists"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 \
    --no-install-recommends debootstrap >/dev/null || die "cannot install debootstrap"
}

# Makes the cached tarball $1 of release $2 with the packages that follow.
make_tarball() {
  local tarball=$1 release=$2 staging
  shift 2
  need_debootstrap
  staging=$(mktemp -d "${tarball%/*}/.staging.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  debootstrap --variant=minbase "$release" "$staging/root" "$(host_mirror)" >"$staging/debootstrap.log" 2>&1 ||
    { tail -n 20 "$staging/debootstrap.log" >&2; die "debootstrap of $release failed"; }
  if (($#)); then
    run_inside "$staging/root" sh -c 'apt-get update -q && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "$@" && apt-get clean' sh "$@" \
      >"$staging/packages.log" 2>&1 ||
      { tail -n 20 "$staging/packages.log" >&2; die "cannot install $* in the $release tree"; }
  fi
  tar -C "$staging/root" --numeric-owner -cpzf "$staging/tree.tar.gz" .
  mv "$staging/tree.tar.gz" "$tarball"
  rm -rf "$staging"
  trap - EXIT
}

# The cached tarball of RELEASE with the packages that follow, made when missing; prints its name.
cached_tarball() {
  local release=$1 cache=${KITBOX_TREE_CACHE:-/var/cache/kitbox-trees} name tarball
  shift
  name=$release
  (($#)) && name+=-$(printf '%s\n' "$@" | sort -u | paste -s -d '+')
  mkdir -p "$cache"
  tarball=$cache/$name.tar.gz
  [[ -s $tarball ]] || make_tarball "$tarball" "$release" "$@" >&2
  echo "$tarball"
}

create() {
  (($# >= 2)) || die "usage: debian-tree.sh create RELEASE DIR [PACKAGE...]"
  local release=$1 dir=$2 tarball
  shift 2
  tarball=$(cached_tarball "$release" "$@")
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -C "$dir" --numeric-owner -xpzf "$tarball"
}

run_inside() {
  local dir=$1
  shift
  [[ -x $dir/bin/sh ]] || die "$dir is not a tree made by debian-tree.sh"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  local keep=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8)
  [[ -n ${CI-} ]] && keep+=(CI="$CI")
  [[ -n ${JOBS-} ]] && keep+=(JOBS="$JOBS")
  # shellcheck disable=SC2016 # the unshared shell expands it
  unshare --mount --pid --fork --kill-child -- sh -c '
    set -e
    dir=$1
    shift
    mount --make-rprivate /
    # The tree becomes a mount of its own, so that its root is a mount point as a real root is, and
    # a command can make its mounts private or unshare them.
    mount --rbind "$dir" "$dir"
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
    exec chroot "$dir" "$@"' sh "$dir" env -i "${keep[@]}" "$@"
}

[[ $(id -u) -eq 0 ]] || die "needs root"
case ${1-} in
  create) shift && create "$@" ;;
  run) shift; (($# >= 2)) || die "usage: debian-tree.sh run DIR COMMAND [ARG...]"; run_inside "$@" ;;
  tarball) shift; (($# >= 1)) || die "usage: debian-tree.sh tarball RELEASE [PACKAGE...]"; cached_tarball "$@" ;;
  mirror) host_mirror ;;
  *) die "usage: debian-tree.sh create RELEASE DIR [PACKAGE...] | tarball RELEASE [PACKAGE...] | run DIR COMMAND [ARG...] | mirror" ;;
esac
