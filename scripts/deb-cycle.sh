#!/usr/bin/env bash
# Runs inside a fresh minimal Debian tree (scripts/deb.sh check): installs the packages in DIR,
# has autopkgtest run debian/tests on them, checks DKMS's builds of the module, with kernel
# headers installed afterwards too, then removes and purges the packages and checks that no file
# of theirs is left.
#
#   deb-cycle.sh DIR     DIR holds the packages and, in source/, the source tree
set -euo pipefail
dir=$1
export DEBIAN_FRONTEND=noninteractive
# The kernel module's package comes last, once the others have shown they work.
packages=(kitbox-utils lobby-mock xlator-static libpeqshim)
module_package=842-dkms
work=/tmp/kitbox-cycle
mkdir -p "$work"

fail() {
  echo "cycle: FAILED: $*" >&2
  exit 1
}
ok() { echo "cycle: ok: $*"; }
apt() { apt-get -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "$@" >"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get $*"; }; }

# Every path of the tree but the virtual file systems, /tmp and the package managers' own records.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o \
    -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache -o -path /var/log \) -prune -o -print |
    sort
}
snapshot >"$work/before"

debs=()
for package in "${packages[@]}"; do debs+=("$dir/${package}_"*.deb); done
apt install "${debs[@]}"
ok "installed ${packages[*]}"

# Each package used as a user would: the tests of debian/tests, run by autopkgtest on the packages
# just installed. Its own Python leaves no byte code behind, which the check after purging would
# count as ours.
PYTHONDONTWRITEBYTECODE=1 autopkgtest --no-built-binaries --output-dir "$work/autopkgtest" "${debs[@]}" "$dir/source/" -- null \
  >"$work/autopkgtest.log" 2>&1 || { cat "$work/autopkgtest.log" >&2; fail "autopkgtest"; }
# The summary: one "NAME RESULT" line per test after autopkgtest's summary banner.
summary=$(sed -n '/@@@@* summary$/,$p' "$work/autopkgtest.log" | grep -E '^[[:alnum:]-]+ +[A-Z]+')
read -ra tests <<<"$(sed -n 's/^Tests://p' "$dir/source/debian/tests/control" | paste -s -d ' ')"
for test in "${tests[@]}"; do
  grep -Eq "^$test +PASS" <<<"$summary" || { cat "$work/autopkgtest.log" >&2; fail "autopkgtest: $test did not pass"; }
done
ok "autopkgtest: $(tr -s ' ' <<<"$summary" | paste -s -d , | sed 's/,/, /g')"

# DKMS builds the module for the tree's kernel headers when the package is installed, and again
# for headers installed after it.
apt install "$dir/${module_package}_"*.deb
packages+=("$module_package")
ok "installed $module_package"
headers=$(dpkg-query -W -f='${Package}\n' 'linux-headers-*-amd64' | grep -v -- '-common' | head -n 1)
release=${headers#linux-headers-}
status=$(dkms status 842)
grep -q "^842/[^,]*, $release, [^:]*: installed" <<<"$status" || fail "dkms status: $status"
ok "dkms status: $status"
module=$(sed -n 's|^\(842/[^,]*\),.*|\1|p' <<<"$status" | head -n 1)
# Its build for this kernel goes with the headers; the module stays added (the source is the
# package's), for the headers' own hook to build it again.
{ dkms remove "$module" -k "$release" && dkms add "$module"; } >"$work/dkms.log" 2>&1 ||
  { cat "$work/dkms.log" >&2; fail "dkms remove and add"; }
apt purge "$headers" linux-headers-amd64
if dkms status 842 -k "$release" | grep -q -e ': built' -e ': installed'; then
  fail "842 still built for $release after its headers went"
fi
apt install linux-headers-amd64
status=$(dkms status 842)
grep -q "^842/[^,]*, ${release%-amd64}[^,]*, [^:]*: installed" <<<"$status" ||
  fail "dkms status after installing headers: $status"
ok "headers installed afterwards: $status"

apt remove "${packages[@]}"
ok "removed"
# Removed packages that no archive has are purged by dpkg itself.
dpkg --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
ok "purged"
snapshot >"$work/after"
# Headers of a newer kernel of the series may have come in meanwhile, and the module indexes that
# depmod made when DKMS installed the module stay (a kernel image package owns them where there is
# one); they are not ours, as long as the indexes no longer name the module.
left=$(comm -13 "$work/before" "$work/after" | grep -v -e '^/usr/src/linux-' -e '^/usr/lib/linux-kbuild-' \
  -e '^/usr/lib/modules/[^/]*$' -e '^/usr/lib/modules/[^/]*/build$' -e '^/usr/lib/modules/[^/]*/modules\.[a-z.]*$' ||
  true)
[[ -z $left ]] || { echo "$left" >&2; fail "files left after purging"; }
if grep -l -e '/842\.ko' -e '842_compress' /usr/lib/modules/*/modules.dep 2>/dev/null; then
  fail "the module indexes still name the module"
fi
ok "after purging, no file of the packages is left"
