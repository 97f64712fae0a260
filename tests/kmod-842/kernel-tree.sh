#!/usr/bin/env bash
# Fetches one Debian kernel series and extracts what the check of 842.ko needs, for
# check-kernel.sh. Nothing is installed: the packages are downloaded into the cache and unpacked
# there, and of the kernel's image packages and its source only a whitelist is extracted:
#   image:  the kernel, its config, and the modules the guest needs (virtio block device, the
#           zsmalloc pool where they are modules) with their dependencies;
#   source: the source tarball, of which the build takes lib/842/ and include/linux/sw842.h.
# assert_whitelist fails the run if the extracted trees hold anything else.
#
# Debian 12's series (6.1, 6.12) come from this machine's own package lists. Debian 13's (7.2,
# 7.3, from its backports) come through package lists of their own under the cache, read with
# apt's ordinary client and the host's archive keyring, and ship a kernel as linux-binary-*
# (the kernel), linux-base-* (its config) and linux-modules-* (compressed modules).
#
#   kernel-tree.sh release SERIES          prints the Debian release that ships the series
#   kernel-tree.sh update CACHE RELEASE    refreshes the release's package lists
#   kernel-tree.sh prepare CACHE SERIES    downloads and extracts the newest kernel of the series
#
# prepare prints what it prepared, one "NAME VALUE" line each: release, tree, headers (the
# directory to build against), source-tarball, image (the kernel), image-packages,
# source-package, and one "module NAME FILE" line per module the guest loads, in load order. On
# failure it prints why on one line and exits 2 when the registry does not give the packages,
# 1 otherwise.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# Another apt-get may hold the lock for a while.
apt_lock_wait=(-o DPkg::Lock::Timeout=300)

# The Debian release that ships a series.
series_release() {
  case $1 in
    6.1 | 6.12) echo bookworm ;;
    *) echo trixie ;;
  esac
}

# apt-get or apt-cache ($1) for the release of the current series: the host's own for bookworm,
# the cache's own lists for trixie.
apt_for() {
  local tool=$1 lists=$cache/apt-$distribution
  shift
  if [[ $distribution == bookworm ]]; then
    "$tool" "$@"
  else
    "$tool" -o Dir::Etc::SourceList="$lists/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
      -o Dir::State="$lists/state" -o Dir::State::status="$lists/status" -o Dir::Cache="$lists/cache" \
      -o APT::Architecture=amd64 -o Acquire::Languages=none "$@"
  fi
}

# Refreshes the package lists of the current release; fails (leaving the lists there are) when
# the registry cannot be reached.
update_lists() {
  local lists=$cache/apt-$distribution mirror
  if [[ $distribution != bookworm && ! -e $lists/sources.list ]]; then
    mirror=$("$source_dir/scripts/debian-tree.sh" mirror) || return 1
    mkdir -p "$lists/state/lists/partial" "$lists/cache/archives/partial"
    : >"$lists/status"
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
      "$mirror" "$distribution" "$mirror" "$distribution-backports" >"$lists/sources.list"
  fi
  apt_for apt-get update -q "${apt_lock_wait[@]}" >/dev/null 2>&1
}

candidate() {
  apt_for apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'
}

# The packages of the newest kernel of a series that the lists offer: sets release,
# image_pkgs (the packages the image tree comes from), headers_pkgs and source_pkg.
resolve_kernel() {
  local series=$1 version pkg found='' kbuild_pkg common_pkg
  source_pkg=linux-source-$series
  version=$(candidate "$source_pkg")
  [[ -n $version && $version != "(none)" ]] || return 1
  if [[ $distribution == bookworm ]]; then
    for pkg in $(apt_for apt-cache pkgnames "linux-image-$series." | grep -E -- '-amd64-unsigned$' |
        grep -v -E -- '-(cloud|rt)-amd64-unsigned$'); do
      [[ $(candidate "$pkg") == "$version" ]] && found=$pkg
    done
    [[ -n $found ]] || return 1
    release=${found#linux-image-}
    release=${release%-unsigned}
    image_pkgs=("$found")
  else
    for pkg in $(apt_for apt-cache pkgnames "linux-binary-unsigned-$series." | grep -E -- '-amd64$' |
        grep -v -E -- '-(cloud|rt)-amd64$'); do
      [[ $(candidate "$pkg") == "$version" ]] && found=$pkg
    done
    [[ -n $found ]] || return 1
    release=${found#linux-binary-unsigned-}
    image_pkgs=("$found" "linux-base-$release" "linux-modules-$release")
  fi
  common_pkg=linux-headers-${release%-amd64}-common
  kbuild_pkg=$(apt_for apt-cache show "linux-headers-$release=$version" | sed -n 's/^Depends: //p' |
    tr ',' '\n' | sed -n 's/^ *\(linux-kbuild-[^ ]*\).*/\1/p' | head -n 1)
  [[ -n $kbuild_pkg ]] || return 1
  headers_pkgs=("linux-headers-$release" "$common_pkg" "$kbuild_pkg")
}

# The cached .deb of a package at its candidate version; empty if it is not cached.
cached_file() {
  local version
  version=$(candidate "$1")
  compgen -G "$cache/debs/${1}_${version//:/%3a}_*.deb" | head -n 1
}

# The .deb of a resolved package in the cache, downloaded if missing.
cached_deb() {
  local pkg=$1 deb
  deb=$(cached_file "$pkg") || true
  if [[ -z $deb ]]; then
    mkdir -p "$cache/debs"
    (cd "$cache/debs" &&
      apt_for apt-get download -q -o APT::Sandbox::User=root "$pkg=$(candidate "$pkg")" >/dev/null 2>&1) ||
      return 1
    deb=$(cached_file "$pkg")
  fi
  echo "$deb"
}

# Removes what the cache holds of older kernels of the series: their packages and their trees.
prune_series() {
  local series=$1 keep=() file name pkg
  for pkg in "${image_pkgs[@]}" "${headers_pkgs[@]}" "$source_pkg"; do
    keep+=("$(cached_file "$pkg")")
  done
  local pattern="^linux-[a-z-]+-${series//./\\.}([.+-]|$)"
  for file in "$cache"/debs/*.deb; do
    [[ -e $file ]] || continue
    name=${file##*/}
    [[ ${name%%_*} =~ $pattern && " ${keep[*]} " != *" $file "* ]] && rm -f "$file"
  done
  for file in "$cache/$series".* "$cache/$series"-*; do
    [[ -d $file && $file != "$tree" ]] && rm -rf "$file"
  done
  return 0
}

# Where the unpacked image keeps the kernel, its config and its modules.
image_paths() {
  if [[ $distribution == bookworm ]]; then
    kernel_image=$tree/image/boot/vmlinuz-$release
    kernel_config=$tree/image/boot/config-$release
    modules_dir=$tree/image/lib/modules/$release/kernel
  else
    kernel_image=$tree/image/usr/lib/modules/$release/vmlinuz.unsigned
    kernel_config=$tree/image/usr/lib/modules/$release/config
    modules_dir=$tree/image/usr/lib/modules/$release/kernel
  fi
}

# tar patterns matching the modules' files, compressed or not, with '-' or '_' in their names.
module_patterns() {
  local name
  for name in "$@"; do
    name=${name//[_-]/[_-]}
    echo ".${modules_dir#"$tree/image"}/*/$name.ko*"
  done
}

# The file of an extracted module by its name; empty if it is not extracted.
module_file() {
  find "$modules_dir" \( -name "${1//[_-]/[_-]}.ko" -o -name "${1//[_-]/[_-]}.ko.xz" \) -print -quit 2>/dev/null
}

# The modules the guest loads before ours: those of the options it needs that this kernel builds
# as modules.
guest_module_roots() {
  local option
  for option in VIRTIO_BLK:virtio_blk VIRTIO_PCI:virtio_pci ZSMALLOC:zsmalloc; do
    grep -q "^CONFIG_${option%%:*}=m$" "$kernel_config" && echo "${option#*:}"
  done
  return 0
}

# The names of the given modules and of all they depend on, each after its dependencies; names
# whose file is not extracted are printed as "missing NAME". Uses the caller's $seen.
module_order() {
  local name file depends
  for name; do
    [[ " $seen " == *" $name "* ]] && continue
    seen+=" $name"
    file=$(module_file "$name")
    if [[ -z $file ]]; then
      echo "missing $name"
      continue
    fi
    read -ra depends <<<"$(modinfo -F depends "$file" | tr ',' ' ')"
    module_order "${depends[@]}"
    echo "$name"
  done
}

# The guest's modules in load order.
guest_modules() {
  local seen='' roots
  mapfile -t roots < <(guest_module_roots)
  module_order "${roots[@]}"
}

# Extracts the files named by the tar patterns that follow from the image packages.
extract_from_image() {
  local pkg status=1
  for pkg in "${image_pkgs[@]}"; do
    dpkg-deb --fsys-tarfile "$(cached_deb "$pkg")" |
      tar -x -C "$tree/image" --wildcards "$@" 2>/dev/null && status=0
  done
  return $status
}

# Extracts the image's whitelist: kernel, config, and the guest modules with their dependencies,
# taking one more pass over the packages for each level of dependencies. The kernel and its
# config may be in different packages, so each pattern must match in one of them.
extract_image() {
  local roots missing patterns
  mkdir -p "$tree/image"
  extract_from_image ".${kernel_image#"$tree/image"}" || true
  extract_from_image ".${kernel_config#"$tree/image"}" || true
  [[ -f $kernel_image && -f $kernel_config ]] || return 1
  mapfile -t roots < <(guest_module_roots)
  mapfile -t patterns < <(module_patterns "${roots[@]}")
  extract_from_image "${patterns[@]}" || ((${#roots[@]} == 0)) || return 1
  while mapfile -t missing < <(guest_modules | sed -n 's/^missing //p') && ((${#missing[@]})); do
    mapfile -t patterns < <(module_patterns "${missing[@]}")
    extract_from_image "${patterns[@]}" || return 1
  done
}

# Extracts the source tarball, and nothing else, from the source package.
extract_source() {
  local deb=$1
  mkdir -p "$tree/source"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tree/source" --wildcards './usr/src/linux-source-*.tar.xz'
  [[ -f $source_tarball ]]
}

# Fails unless the extracted image and source trees hold exactly the whitelisted files.
assert_whitelist() {
  local file name allowed=() stray=()
  for name in $(guest_modules); do
    [[ $name == missing ]] && { echo "check-kernel: module not extracted: $(guest_modules | grep missing)" >&2; return 1; }
    file=$(module_file "$name")
    allowed+=("${file#"$tree"/}")
  done
  allowed+=("${kernel_image#"$tree"/}" "${kernel_config#"$tree"/}" "${source_tarball#"$tree"/}")
  while IFS= read -r file; do
    [[ " ${allowed[*]} " == *" $file "* ]] || stray+=("$file")
  done < <(cd "$tree" && find image source ! -type d)
  if ((${#stray[@]})); then
    echo "check-kernel: extracted beyond the whitelist: ${stray[*]}" >&2
    return 1
  fi
}

# Downloads and extracts the series into $tree unless an earlier run did, and checks the result
# against the whitelist; sets the variables of resolve_kernel and image_paths, tree, kdir (the
# headers) and source_tarball. On failure $reason says why: status 2 when the registry does not
# give the packages, 1 otherwise.
prepare_kernel() {
  local series=$1 pkg
  resolve_kernel "$series" || { reason="the package lists offer no complete $series kernel"; return 2; }
  tree=$cache/$release
  kdir=$tree/headers/usr/src/linux-headers-$release
  source_tarball=$tree/source/usr/src/linux-source-$series.tar.xz
  image_paths
  if [[ ! -e $tree/extracted ]]; then
    rm -rf "$tree"
    mkdir -p "$tree/headers"
    for pkg in "${headers_pkgs[@]}" "${image_pkgs[@]}" "$source_pkg"; do
      cached_deb "$pkg" >/dev/null || { reason="cannot download $pkg from the registry"; return 2; }
    done
    for pkg in "${headers_pkgs[@]}"; do
      dpkg-deb -x "$(cached_deb "$pkg")" "$tree/headers" || { reason="cannot unpack $pkg"; return 1; }
    done
    # Debian 12's headers are used where they are unpacked, and their Makefile includes the
    # common headers' by absolute path; Debian 13's are used inside its own tree, at that path.
    [[ $distribution != bookworm ]] ||
      sed -i "s|^include /usr/src/|include $tree/headers/usr/src/|" "$kdir/Makefile"
    extract_image || { reason="cannot extract the kernel from ${image_pkgs[*]}"; return 1; }
    extract_source "$(cached_deb "$source_pkg")" || { reason="cannot extract from $source_pkg"; return 1; }
    touch "$tree/extracted"
  fi
  prune_series "$series"
  assert_whitelist || { reason="$release: the extracted trees go beyond the whitelist"; return 1; }
}

# What prepare_kernel prepared, for the caller.
describe_kernel() {
  local name
  echo "release $release"
  echo "tree $tree"
  echo "headers $kdir"
  echo "source-tarball $source_tarball"
  echo "image $kernel_image"
  echo "image-packages ${image_pkgs[*]}"
  echo "source-package $source_pkg"
  for name in $(guest_modules); do
    echo "module $name $(module_file "$name")"
  done
}

# Status 1: a call gone wrong fails the check, where 2 would skip the series.
usage() {
  echo "usage: kernel-tree.sh release SERIES | update CACHE RELEASE | prepare CACHE SERIES" >&2
  exit 1
}

case ${1-}:$# in
  release:2)
    series_release "$2"
    ;;
  update:3)
    cache=$2 distribution=$3
    update_lists || exit 1
    ;;
  prepare:3)
    cache=$2 distribution=$(series_release "$3") reason="cannot prepare the $3 kernel"
    # As a condition, so that prepare_kernel handles the failure of each step itself.
    prepare_kernel "$3" || { status=$?; echo "$reason"; exit "$status"; }
    describe_kernel
    ;;
  *) usage ;;
esac
