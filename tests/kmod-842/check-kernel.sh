#!/usr/bin/env bash
# Builds 842.ko against the kernels Debian 12 ships (6.1 and 6.12) and exercises it in each under
# qemu: the 842 library built as external modules, 842.ko from kmod-842/ with its symbols, modinfo
# checked on the host, then a guest whose only program is guest_init.c loads the modules, swaps
# pages through zswap with the 842 compressor and checks them.
#
#   check-kernel.sh [--broken-decompress] [BUILD_DIR]
#
# Downloads go into BUILD_DIR/kernel-cache (default build/kernel-cache) and are reused; each run
# works in BUILD_DIR/kernel-check. --broken-decompress runs a throw-away copy of the module whose
# decompression corrupts one byte, to show that the read-back catches it. Needs root and the
# package registry; without either it prints why and a "skipped" line and exits 0.
# CHECK_KERNEL_SERIES="6.12" checks only the kernels named.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=kernel-tree.sh
. "$here/kernel-tree.sh"

broken=
if [[ ${1-} == --broken-decompress ]]; then
  broken=1
  shift
fi
build=$(realpath -m "${1:-$source_dir/build}")
cache=$build/kernel-cache
runs=$build/kernel-check
guest_timeout=300
accel=

skip() {
  echo "check-kernel: $*"
  echo "check-kernel: skipped"
  exit 0
}

# Installs the host programs the check runs; the kernel packages themselves are only unpacked.
install_tools() {
  local pkg missing=()
  for pkg in qemu-system-x86 cpio xz-utils kmod util-linux make gcc libc6-dev libelf1 dwarves dkms; do
    [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) == "install ok installed" ]] ||
      missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${apt_lock_wait[@]}" --no-install-recommends \
      "${missing[@]}" >/dev/null
}

tally_passed=0
tally_failed=0
host_check() {
  local ok=$1
  shift
  if ((ok)); then
    echo "pass: $*"
    tally_passed=$((tally_passed + 1))
  else
    echo "FAIL: $*"
    tally_failed=$((tally_failed + 1))
  fi
}

# The 842 library, as external modules of the kernel in $kdir.
build_library() {
  local dir=$work/lib842
  mkdir -p "$dir/include/linux"
  cp "$tree/source/lib/842/"*.[ch] "$dir/"
  cp "$tree/source/include/linux/sw842.h" "$dir/include/linux/"
  printf '%s\n' 'obj-m += 842_compress.o 842_decompress.o' 'ccflags-y += -I$(src)/include' >"$dir/Kbuild"
  make -C "$kdir" M="$dir" modules >"$work/build.log" 2>&1
}

# 842.ko from kmod-842/ as it is, or the broken copy; built in a copy, not in the source tree.
build_module() {
  local dir=$work/842
  mkdir -p "$dir"
  cp "$source_dir/kmod-842/"{842.c,Kbuild,Makefile} "$dir/"
  if [[ -n $broken ]]; then
    sed -i 's|^\(\t*\)return sw842_decompress(src, slen, dst, dlen);|\1int ret = sw842_decompress(src, slen, dst, dlen);\n\n\1if (!ret \&\& *dlen)\n\1\tdst[*dlen / 2] ^= 0x10;\n\1return ret;|' "$dir/842.c"
    grep -q 'dst\[\*dlen / 2\] ^= 0x10' "$dir/842.c" || { echo "check-kernel: cannot break 842.c" >&2; return 1; }
  fi
  make -C "$dir" KDIR="$kdir" SW842_SYMVERS="$work/lib842/Module.symvers" >>"$work/build.log" 2>&1
}

# One modinfo field of the built module (its values sorted, on one line) against what it must be.
expect_modinfo() {
  local field=$1 expected=$2 actual
  actual=$(modinfo -F "$field" "$work/842/842.ko" | sort | paste -s -d ' ')
  if [[ $actual == "$expected" ]]; then
    host_check 1 "modinfo $field: $actual"
  else
    host_check 0 "modinfo $field: '$actual', expected '$expected'"
  fi
}

check_modinfo() {
  expect_modinfo description "842 Software Compression Algorithm"
  expect_modinfo license GPL
  expect_modinfo alias "842 842-generic crypto-842 crypto-842-generic"
  expect_modinfo depends 842_decompress,842_compress
  # The kernel's own modules carry its vermagic.
  expect_modinfo vermagic "$(modinfo -F vermagic "$(module_file virtio_blk)")"
  expect_modinfo intree ""
}

# dkms builds the module's installed source tree against this kernel, in a tree of its own.
check_dkms() {
  local dir=$work/dkms src version
  mkdir -p "$dir/tree" && cmake --install "$build" --component kmod-842 --prefix "$dir/usr" >/dev/null &&
    src=$(compgen -G "$dir/usr/src/842-*") && version=${src##*/842-} &&
    dkms add -m 842 -v "$version" --sourcetree "$dir/usr/src" --dkmstree "$dir/tree" >"$work/dkms.log" 2>&1 &&
    SW842_SYMVERS=$work/lib842/Module.symvers dkms build -m 842 -v "$version" -k "$release" \
      --kernelsourcedir "$kdir" --sourcetree "$dir/usr/src" --dkmstree "$dir/tree" >>"$work/dkms.log" 2>&1
  local ko
  ko=$(compgen -G "$dir/tree/842/${version-}/$release/x86_64/module/842.ko*") || true
  if [[ -n $ko && $(modinfo -F vermagic "$ko") == "$(modinfo -F vermagic "$work/842/842.ko")" ]]; then
    host_check 1 "dkms build of src/842-$version"
  else
    host_check 0 "dkms build of src/842-${version-?} (log: $work/dkms.log)"
  fi
}

# The guest's initramfs: /init, the modules, /check.conf; nothing else.
make_initramfs() {
  local root=$work/initramfs name file
  mkdir -p "$root"/{dev,proc,sys}
  cp "$runs/init" "$root/init"
  : >"$root/check.conf"
  for name in $(guest_modules); do
    file=$(module_file "$name")
    if [[ $file == *.xz ]]; then
      xz -dc "$file" >"$root/$name.ko"
    else
      cp "$file" "$root/$name.ko"
    fi
    echo "module /$name.ko" >>"$root/check.conf"
  done
  case $series in
    # 6.1's zswap keeps a reference to its pool once it has hit the pool limit, which would pin
    # the compressor's module; zsmalloc with half of memory keeps it below the limit.
    6.1) printf '%s\n' "zswap zpool zsmalloc" "zswap max_pool_percent 50" >>"$root/check.conf" ;;
    # A pool of 2% of memory fills up, and zswap writes pages back to the disk: decompression
    # for writeback goes through the module too.
    *) echo "zswap max_pool_percent 2" >>"$root/check.conf" ;;
  esac
  cp "$work/lib842/842_compress.ko" "$work/lib842/842_decompress.ko" "$work/842/842.ko" "$root/"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
}

# Boots the guest; its console goes to $work/console.log.
boot() {
  local accelerator=$1 limit=$2
  shift 2
  timeout "$limit" qemu-system-x86_64 -accel "$accelerator" -smp 2 -m 512M -nographic -no-reboot -nic none \
    -kernel "$tree/image/boot/vmlinuz-$release" -initrd "$work/initramfs.cpio" \
    -drive "file=$work/swap.img,format=raw,if=virtio" \
    -append "console=ttyS0 panic=-1 loglevel=4 $*" </dev/null >"$work/console.log" 2>&1 || true
  tr -d '\r' <"$work/console.log" >"$work/console.txt"
}

# KVM where a short boot shows that it runs this kernel, software emulation otherwise.
choose_accelerator() {
  accel=tcg,thread=single
  [[ -r /dev/kvm && -w /dev/kvm ]] || return 0
  boot kvm 10 -- probe
  grep -q "^guest: $release up$" "$work/console.txt" && accel=kvm
  return 0
}

check_series() {
  local began=$SECONDS booted status summary
  series=$1
  tally_passed=0
  tally_failed=0
  prepare_kernel "$series" || {
    status=$?
    ((status == 2)) && skip "$reason"
    echo "check-kernel: $reason"
    return 1
  }
  echo "check-kernel: $release ($image_pkg, $source_pkg)"
  work=$runs/$release
  rm -rf "$work"
  mkdir -p "$work"
  if ! build_library || ! build_module; then
    cat "$work/build.log"
    echo "check-kernel: $release: build failed"
    return 1
  fi
  if [[ -n $broken ]]; then
    # Its changed code may list the dependencies in another order: only the guest checks it.
    echo "info: 842.ko is the broken copy, whose decompression corrupts one byte of every page"
  else
    check_modinfo
    check_dkms
  fi
  make_initramfs || return 1
  truncate -s 1G "$work/swap.img" && mkswap -q "$work/swap.img" || return 1
  [[ -n $accel ]] || choose_accelerator
  booted=$SECONDS
  boot "$accel" "$guest_timeout"
  booted=$((SECONDS - booted))
  grep -E '^(guest|pass|FAIL|info): ' "$work/console.txt" || true
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/console.txt" | tail -n 1) || true
  if [[ -z $summary ]]; then
    host_check 0 "the guest printed no result line (console: $work/console.txt)"
  else
    tally_passed=$((tally_passed + ${summary%% *}))
    summary=${summary#*, }
    tally_failed=$((tally_failed + ${summary%% *}))
  fi
  echo "check-kernel: $release: $tally_passed passed, $tally_failed failed in $((SECONDS - began)) s" \
    "(guest $booted s, $accel)"
  ((tally_failed == 0))
}

[[ $(id -u) -eq 0 ]] || skip "needs root, to install qemu and the tools it runs"
# Another apt-get may hold the lock for a while.
apt_lock_wait=(-o DPkg::Lock::Timeout=300)
apt-get update -q "${apt_lock_wait[@]}" >/dev/null 2>&1 ||
  skip "the package registry is unreachable (apt-get update failed)"
install_tools || skip "cannot install qemu-system-x86, cpio, xz-utils and the build tools"
mkdir -p "$runs"
gcc -static -O2 -Wall -Wextra -Werror -o "$runs/init" "$here/guest_init.c"

failed=0
for series in ${CHECK_KERNEL_SERIES:-6.1 6.12}; do
  check_series "$series" || failed=1
done
exit "$failed"
