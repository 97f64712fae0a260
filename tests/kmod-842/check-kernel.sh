#!/usr/bin/env bash
# Builds 842.ko against the kernels Debian ships (Debian 12's 6.1 and 6.12, Debian 13's backported
# 7.2 and 7.3) and exercises it in each under qemu: the 842 library and 842.ko built by
# kmod-842/make-with-library.sh, as DKMS builds them, modinfo checked on the host, then a guest
# whose only program is guest_init.c loads the modules, swaps pages through zswap with the 842
# compressor and checks them. Debian 12's kernels are built on this machine, Debian 13's with
# their own compiler and kbuild inside a minimal Debian 13 tree (scripts/debian-tree.sh).
#
#   check-kernel.sh [--broken-decompress] [--oops-at-unload] [--sig-enforce] [BUILD_DIR]
#
# Downloads go into BUILD_DIR/kernel-cache (default build/kernel-cache) and are reused, so that a
# run with everything cached needs no network; each run works in BUILD_DIR/kernel-check.
# --broken-decompress runs a throw-away copy of the module whose decompression corrupts one byte,
# to show that the read-back catches it; --oops-at-unload one whose unload oopses in a worker
# thread, to show that a crash ends the guest at once and that the checks it printed still count.
# --sig-enforce signs the modules with a throw-away key, as DKMS signs them with a key not yet
# enrolled, boots with module.sig_enforce=1 and checks that every load is refused (Debian 12's
# kernels only: their signing tool runs on this machine).
# A failure on any kernel fails the run. Without root, the tools or the packages of a series it
# prints why and skips that much, exiting 0 if nothing failed; with CI=true each of those is a
# failure. CHECK_KERNEL_SERIES="6.12 7.3" checks only the kernels named.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
kernel_tree=$here/kernel-tree.sh

broken=
oops=
sig_enforce=
while [[ ${1-} == --* ]]; do
  case $1 in
    --broken-decompress) broken=1 ;;
    --oops-at-unload) oops=1 ;;
    --sig-enforce) sig_enforce=1 ;;
    *) echo "usage: check-kernel.sh [--broken-decompress] [--oops-at-unload] [--sig-enforce] [BUILD_DIR]" >&2
       exit 2 ;;
  esac
  shift
done
build=$(realpath -m "${1:-$source_dir/build}")
cache=$build/kernel-cache
runs=$build/kernel-check
guest_timeout=300
accel=
# The kernel under check (read_kernel).
declare -A kernel=()
guest_modules=()

# What the machine cannot give (root, the tools, the registry): a skip, or a failure in CI.
in_ci() {
  [[ ${CI-} == true ]]
}

unavailable() {
  echo "check-kernel: $*"
  if in_ci; then
    echo "check-kernel: failed (CI must run every kernel)"
    exit 1
  fi
  echo "check-kernel: skipped"
  exit 0
}

# Installs the host programs the check runs; the kernel packages themselves are only unpacked.
install_tools() {
  local pkg missing=()
  for pkg in qemu-system-x86 cpio xz-utils kmod util-linux make gcc libc6-dev libelf1 dwarves debootstrap \
    ${sig_enforce:+openssl}; do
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

# The sources of 842.ko, as they are or as the broken copy, in the directory $1.
copy_module() {
  local dir=$1
  mkdir -p "$dir"
  cp "$source_dir/kmod-842/"{842.c,Kbuild,Makefile,make-with-library.sh} "$dir/"
  if [[ -n $broken ]]; then
    sed -i 's|^\(\t*\)return sw842_decompress(src, slen, dst, dlen);|\1int ret = sw842_decompress(src, slen, dst, dlen);\n\n\1if (!ret \&\& *dlen)\n\1\tdst[*dlen / 2] ^= 0x10;\n\1return ret;|' "$dir/842.c"
    grep -q 'dst\[\*dlen / 2\] ^= 0x10' "$dir/842.c" || { echo "check-kernel: cannot break 842.c" >&2; return 1; }
  fi
  if [[ -n $oops ]]; then
    # A worker thread oopses and the unload waits for it: without a panic on oops, the guest
    # would wait for ever.
    sed -i -e 's|^#include <linux/version.h>$|&\n#include <linux/workqueue.h>\n\nstatic void crypto842_oops(struct work_struct *work)\n{\n\t*(volatile int *)NULL = 0;\n}\nstatic DECLARE_WORK(crypto842_oops_work, crypto842_oops);|' \
      -e 's|^\tcrypto_unregister_scomp(&scomp);$|&\n\tschedule_work(\&crypto842_oops_work);\n\tflush_work(\&crypto842_oops_work);|' "$dir/842.c"
    grep -q 'flush_work(&crypto842_oops_work)' "$dir/842.c" || { echo "check-kernel: cannot break 842.c" >&2; return 1; }
  fi
}

# The minimal Debian 13 tree Debian 13's kernels are built in, unpacked once per run.
build_root=
debian13_root() {
  [[ -n $build_root ]] && return
  KITBOX_TREE_CACHE=$cache/trees "$source_dir/scripts/debian-tree.sh" create trixie "$runs/trixie-root" \
    gcc-14 make libc6-dev libelf1t64 kmod xz-utils dwarves >"$runs/trixie-root.log" 2>&1 || return 1
  build_root=$runs/trixie-root
}

# 842.ko and the library, built in $module_dir: on this machine for Debian 12's kernels, inside
# the Debian 13 tree, with the headers and the source tarball put where its packages put them,
# for Debian 13's.
build_modules() {
  if [[ $distribution == bookworm ]]; then
    module_dir=$work/842
    copy_module "$module_dir" &&
      (cd "$module_dir" && ./make-with-library.sh "${kernel[headers]}" "${kernel[source-tarball]}") \
        >"$work/build.log" 2>&1
  else
    local release=${kernel[release]}
    local inside=/kmod/$release/842 tarball=/usr/src/${kernel[source-tarball]##*/}
    module_dir=$build_root$inside
    rm -rf "$build_root/kmod/$release"
    # shellcheck disable=SC2016 # the tree's shell expands it
    cp -al "${kernel[tree]}/headers/." "$build_root/" && ln -f "${kernel[source-tarball]}" "$build_root$tarball" &&
      copy_module "$module_dir" &&
      "$source_dir/scripts/debian-tree.sh" run "$build_root" sh -c 'cd "$1" && ./make-with-library.sh "$2" "$3"' \
        sh "$inside" "/usr/src/linux-headers-$release" "$tarball" >"$work/build.log" 2>&1
  fi
}

# Of the kernel source, the build took only the library's files.
check_library_source() {
  local stray
  stray=$(cd "$module_dir/lib842" && find . ! -type d ! -path './lib/842/*' ! -path ./include/linux/sw842.h ! -path './compat/*')
  host_check "$([[ -z $stray ]] && echo 1 || echo 0)" "the library built from lib/842/ and sw842.h only${stray:+, not $stray}"
}

# One modinfo field of the built module (its values sorted, on one line) against what it must be.
# With a third argument "set", a value is a comma-separated list, compared as a set.
expect_modinfo() {
  local field=$1 expected=$2 actual
  actual=$(modinfo -F "$field" "$module_dir/842.ko" | if [[ ${3-} == set ]]; then tr ',' '\n'; else cat; fi |
    sort | paste -s -d ' ')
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
  expect_modinfo depends "842_compress 842_decompress" set
  # The kernel's own modules carry its vermagic.
  expect_modinfo vermagic "$(modinfo -F vermagic "$(guest_module_file virtio_blk)")"
  expect_modinfo intree ""
}

# Signs the three modules with the kernel's own signing tool and a key made for this run, which
# the kernel has never seen.
sign_modules() {
  local key=$runs/signing/key.pem cert=$runs/signing/cert.der file
  if [[ ! -s $cert ]]; then
    mkdir -p "$runs/signing"
    openssl req -new -x509 -nodes -days 36500 -subj "/CN=check-kernel throw-away key" -newkey rsa:2048 \
      -keyout "$key" -outform DER -out "$cert" 2>/dev/null || return 1
  fi
  for file in "$module_dir/lib842/lib/842/842_compress.ko" "$module_dir/lib842/lib/842/842_decompress.ko" \
    "$module_dir/842.ko"; do
    "${kernel[headers]}/scripts/sign-file" sha256 "$key" "$cert" "$file" || return 1
  done
  host_check "$([[ $(modinfo -F signer "$module_dir/842.ko") == "check-kernel throw-away key" ]] && echo 1 || echo 0)" \
    "842.ko is signed by the throw-away key"
}

# The guest's initramfs: /init, the modules, /check.conf; nothing else.
make_initramfs() {
  local root=$work/initramfs module name file
  mkdir -p "$root"/{dev,proc,sys}
  cp "$runs/init" "$root/init"
  : >"$root/check.conf"
  for module in "${guest_modules[@]}"; do
    name=${module%% *}
    file=${module#* }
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
  cp "$module_dir/lib842/lib/842/842_compress.ko" "$module_dir/lib842/lib/842/842_decompress.ko" \
    "$module_dir/842.ko" "$root/"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
}

# Boots the guest; its console goes to $work/console.log. An oops panics the guest and the panic
# ends it at once (with -no-reboot, the reboot quits qemu): a crash costs seconds, not the timeout.
boot() {
  local accelerator=$1 limit=$2
  shift 2
  timeout "$limit" qemu-system-x86_64 -accel "$accelerator" -smp 2 -m 512M -nographic -no-reboot -nic none \
    -kernel "${kernel[image]}" -initrd "$work/initramfs.cpio" \
    -drive "file=$work/swap.img,format=raw,if=virtio" \
    -append "console=ttyS0 oops=panic panic=-1 loglevel=4 $*" </dev/null >"$work/console.log" 2>&1 || true
  tr -d '\r' <"$work/console.log" >"$work/console.txt"
}

# KVM where a short boot shows that it runs this kernel, software emulation otherwise.
choose_accelerator() {
  accel=tcg,thread=single
  [[ -r /dev/kvm && -w /dev/kvm ]] || return 0
  boot kvm 10 -- probe
  grep -q "^guest: ${kernel[release]} up$" "$work/console.txt" && accel=kvm
  return 0
}

# The file of one of the guest's modules by its name; empty if the guest loads no such module.
guest_module_file() {
  local module
  for module in "${guest_modules[@]}"; do
    [[ ${module%% *} == "$1" ]] && echo "${module#* }"
  done
  return 0
}

# The kernel kernel-tree.sh described in $1: its fields into $kernel, its modules ("NAME FILE",
# in load order) into $guest_modules.
read_kernel() {
  local name value
  kernel=()
  guest_modules=()
  while read -r name value; do
    if [[ $name == module ]]; then
      guest_modules+=("$value")
    else
      kernel[$name]=$value
    fi
  done <<<"$1"
}

# Checks the newest kernel of one series; a series whose packages cannot be had is skipped
# (outside CI) with its reason in $skipped.
check_series() {
  local began=$SECONDS booted status description summary release
  series=$1
  distribution=$("$kernel_tree" release "$series")
  tally_passed=0
  tally_failed=0
  if [[ " $updated " != *" $distribution "* ]]; then
    updated+=" $distribution"
    "$kernel_tree" update "$cache" "$distribution" ||
      echo "check-kernel: cannot refresh the $distribution package lists; using those at hand"
  fi
  # On failure, the description is why.
  description=$("$kernel_tree" prepare "$cache" "$series") || {
    status=$?
    echo "check-kernel: $series: $description"
    ((status == 2)) && ! in_ci && skipped+=("$series ($description)") && return 0
    return 1
  }
  read_kernel "$description"
  release=${kernel[release]}
  echo "check-kernel: $release (${kernel[image-packages]}, ${kernel[source-package]})"
  work=$runs/$release
  rm -rf "$work"
  mkdir -p "$work"
  if [[ $distribution != bookworm ]] && ! debian13_root; then
    tail -n 20 "$runs/trixie-root.log"
    echo "check-kernel: $series: cannot make the Debian 13 tree"
    in_ci && return 1
    skipped+=("$series (no Debian 13 tree)")
    return 0
  fi
  if ! build_modules; then
    cat "$work/build.log"
    echo "check-kernel: $release: build failed"
    return 1
  fi
  [[ -n $broken ]] && echo "info: 842.ko is the broken copy, whose decompression corrupts one byte of every page"
  [[ -n $oops ]] && echo "info: 842.ko is the broken copy whose unload oopses in a worker thread"
  check_library_source
  check_modinfo
  if [[ -n $sig_enforce ]]; then
    [[ $distribution == bookworm ]] || { echo "check-kernel: --sig-enforce: Debian 12's kernels only"; return 1; }
    sign_modules || { echo "check-kernel: $release: cannot sign the modules"; return 1; }
  fi
  make_initramfs || return 1
  truncate -s 1G "$work/swap.img" && mkswap -q "$work/swap.img" || return 1
  [[ -n $accel ]] || choose_accelerator
  booted=$SECONDS
  if [[ -n $sig_enforce ]]; then
    boot "$accel" "$guest_timeout" module.sig_enforce=1 -- sig-enforce
  else
    boot "$accel" "$guest_timeout"
  fi
  booted=$((SECONDS - booted))
  grep -E '^(guest|pass|FAIL|info): ' "$work/console.txt" || true
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/console.txt" | tail -n 1) || true
  if [[ -z $summary ]]; then
    # The checks the guest got through still count, its failures first of all.
    tally_passed=$((tally_passed + $(grep -c '^pass: ' "$work/console.txt" || true)))
    tally_failed=$((tally_failed + $(grep -c '^FAIL: ' "$work/console.txt" || true)))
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

[[ $(id -u) -eq 0 ]] || unavailable "needs root, to install qemu and the tools it runs"
# Another apt-get may hold the lock for a while.
apt_lock_wait=(-o DPkg::Lock::Timeout=300)
install_tools || unavailable "cannot install qemu-system-x86, cpio, xz-utils and the build tools"
mkdir -p "$runs"
gcc -static -O2 -Wall -Wextra -Werror -o "$runs/init" "$here/guest_init.c"

updated=
failed=()
skipped=()
for series in ${CHECK_KERNEL_SERIES:-6.1 6.12 7.2 7.3}; do
  check_series "$series" || failed+=("$series")
done
for series in "${skipped[@]}"; do
  echo "check-kernel: skipped $series"
done
if ((${#failed[@]})); then
  echo "check-kernel: failed: ${failed[*]}"
  exit 1
fi
exit 0
