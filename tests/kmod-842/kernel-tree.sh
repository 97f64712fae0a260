# shellcheck shell=bash
# Fetches one Debian kernel series and extracts what the check of 842.ko needs, sourced by
# check-kernel.sh. Nothing is installed: the packages are downloaded into the cache and unpacked
# there, and of the kernel image and the kernel source only a whitelist is extracted:
#   image:  the kernel, its config, and the modules the guest needs (virtio block device, the
#           zsmalloc pool where they are modules) with their dependencies;
#   source: lib/842/ and include/linux/sw842.h.
# assert_whitelist fails the run if the extracted trees hold anything else.

# The packages of the newest kernel of a series ("6.1", "6.12") that the registry offers, as the
# shell variables release, image_pkg, headers_pkg, common_pkg, kbuild_pkg and source_pkg.
resolve_kernel() {
  local series=$1 version candidate pkg
  source_pkg=linux-source-$series
  version=$(apt-cache policy "$source_pkg" | sed -n 's/^ *Candidate: //p')
  [[ -n $version && $version != "(none)" ]] || return 1
  image_pkg=
  for pkg in $(apt-cache pkgnames "linux-image-$series." | grep -E -- '-amd64-unsigned$' |
      grep -v -E -- '-(cloud|rt)-amd64-unsigned$'); do
    candidate=$(apt-cache policy "$pkg" | sed -n 's/^ *Candidate: //p')
    [[ $candidate == "$version" ]] && image_pkg=$pkg
  done
  [[ -n $image_pkg ]] || return 1
  release=${image_pkg#linux-image-}
  release=${release%-unsigned}
  headers_pkg=linux-headers-$release
  common_pkg=linux-headers-${release%-amd64}-common
  kbuild_pkg=$(apt-cache show "$headers_pkg=$version" | sed -n 's/^Depends: //p' |
    tr ',' '\n' | sed -n 's/^ *\(linux-kbuild-[^ ]*\).*/\1/p' | head -n 1)
  [[ -n $kbuild_pkg ]]
}

# The .deb of a resolved package in the cache, downloaded if missing.
cached_deb() {
  local pkg=$1 version deb
  version=$(apt-cache policy "$pkg" | sed -n 's/^ *Candidate: //p')
  deb=$(compgen -G "$cache/debs/${pkg}_${version//:/%3a}_*.deb" | head -n 1) || true
  if [[ -z $deb ]]; then
    mkdir -p "$cache/debs"
    (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "$pkg=$version" >/dev/null) || return 1
    deb=$(compgen -G "$cache/debs/${pkg}_${version//:/%3a}_*.deb" | head -n 1)
  fi
  echo "$deb"
}

# tar patterns matching the modules' files, compressed or not, with '-' or '_' in their names.
module_patterns() {
  local name
  for name in "$@"; do
    name=${name//[_-]/[_-]}
    echo "./lib/modules/$release/kernel/*/$name.ko*"
  done
}

# The file of an extracted module by its name; empty if it is not extracted.
module_file() {
  find "$tree/image/lib/modules/$release/kernel" \( -name "${1//[_-]/[_-]}.ko" -o \
    -name "${1//[_-]/[_-]}.ko.xz" \) -print -quit 2>/dev/null
}

# The modules the guest loads before ours: those of the options it needs that this kernel builds
# as modules.
guest_module_roots() {
  local option
  for option in VIRTIO_BLK:virtio_blk VIRTIO_PCI:virtio_pci ZSMALLOC:zsmalloc; do
    grep -q "^CONFIG_${option%%:*}=m$" "$kdir/.config" && echo "${option#*:}"
  done
  return 0
}

# The names of the given modules and of all they depend on, each after its dependencies; names
# whose file is not extracted are printed as "missing NAME". Uses the caller's $seen.
module_order() {
  local name file
  for name; do
    [[ " $seen " == *" $name "* ]] && continue
    seen+=" $name"
    file=$(module_file "$name")
    if [[ -z $file ]]; then
      echo "missing $name"
      continue
    fi
    module_order $(modinfo -F depends "$file" | tr ',' ' ')
    echo "$name"
  done
}

# The guest's modules in load order.
guest_modules() {
  local seen=
  module_order $(guest_module_roots)
}

# Extracts the image's whitelist: kernel, config, and the guest modules with their dependencies,
# taking one more pass over the package for each level of dependencies.
extract_image() {
  local deb=$1 missing
  mkdir -p "$tree/image"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tree/image" --wildcards \
    "./boot/vmlinuz-$release" "./boot/config-$release" $(module_patterns $(guest_module_roots)) ||
    return 1
  while missing=$(guest_modules | sed -n 's/^missing //p') && [[ -n $missing ]]; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tree/image" --wildcards $(module_patterns $missing) ||
      return 1
  done
}

# Extracts lib/842/ and include/linux/sw842.h from the source package's tarball.
extract_source() {
  local deb=$1 tarball top
  tarball=$(dpkg-deb -c "$deb" | grep -o './usr/src/linux-source-[^ ]*\.tar\.xz$')
  top=$(basename "$tarball" .tar.xz)
  mkdir -p "$tree/source"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O "$tarball" | xz -d -T 0 |
    tar -x -C "$tree/source" --strip-components=1 "$top/lib/842" "$top/include/linux/sw842.h" ||
    return 1
}

# Fails unless the extracted image and source trees hold exactly the whitelisted files.
assert_whitelist() {
  local file name allowed=() stray=()
  for name in $(guest_modules); do
    [[ $name == missing ]] && { echo "check-kernel: module not extracted: $(guest_modules | grep missing)" >&2; return 1; }
    file=$(module_file "$name")
    allowed+=("${file#"$tree"/}")
  done
  while IFS= read -r file; do
    case $file in
      "image/boot/vmlinuz-$release" | "image/boot/config-$release") ;;
      source/lib/842/* | source/include/linux/sw842.h) ;;
      *) [[ " ${allowed[*]} " == *" $file "* ]] || stray+=("$file") ;;
    esac
  done < <(cd "$tree" && find image source ! -type d)
  if ((${#stray[@]})); then
    echo "check-kernel: extracted beyond the whitelist: ${stray[*]}" >&2
    return 1
  fi
}

# Downloads and extracts the series into $tree unless an earlier run did, and checks the result
# against the whitelist; sets the variables of resolve_kernel, tree and kdir. On failure $reason
# says why: status 2 when the registry does not give the packages, 1 otherwise.
prepare_kernel() {
  local series=$1 pkg
  resolve_kernel "$series" || { reason="the registry offers no complete $series kernel"; return 2; }
  tree=$cache/$release
  kdir=$tree/headers/usr/src/$headers_pkg
  if [[ ! -e $tree/extracted ]]; then
    rm -rf "$tree"
    mkdir -p "$tree/headers"
    for pkg in "$headers_pkg" "$common_pkg" "$kbuild_pkg" "$image_pkg" "$source_pkg"; do
      cached_deb "$pkg" >/dev/null || { reason="cannot download $pkg from the registry"; return 2; }
    done
    for pkg in "$headers_pkg" "$common_pkg" "$kbuild_pkg"; do
      dpkg-deb -x "$(cached_deb "$pkg")" "$tree/headers" || { reason="cannot unpack $pkg"; return 1; }
    done
    # The headers' Makefile includes the common headers' by absolute path.
    sed -i "s|^include /usr/src/|include $tree/headers/usr/src/|" "$kdir/Makefile"
    extract_image "$(cached_deb "$image_pkg")" || { reason="cannot extract from $image_pkg"; return 1; }
    extract_source "$(cached_deb "$source_pkg")" || { reason="cannot extract from $source_pkg"; return 1; }
    touch "$tree/extracted"
  fi
  assert_whitelist || { reason="$release: the extracted trees go beyond the whitelist"; return 1; }
}
