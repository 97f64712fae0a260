#!/usr/bin/env bash
# Runs inside a fresh minimal Debian tree (scripts/deb.sh check): installs the packages in DIR,
# uses each as a user would, installs kernel headers afterwards, then removes and purges the
# packages and checks that no file of theirs is left.
#
#   deb-cycle.sh DIR     DIR holds the packages and peq_caller.cpp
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

# The utilities under their own names; the system's install and test stay first on PATH.
first_line=$(kitbox-install --version | head -n 1)
[[ $first_line == "install (Orchard kitbox) "* ]] || fail "kitbox-install --version: $first_line"
[[ $(type -P install) == /usr/bin/install && $(type -P test) == /usr/bin/test ]] ||
  fail "install or test on PATH is not the system's"
echo data >"$work/source"
kitbox-install -m 0640 "$work/source" "$work/copy"
[[ $(stat -c %a "$work/copy") == 640 ]] && cmp -s "$work/source" "$work/copy" || fail "kitbox-install -m 0640"
kitbox-test -d / || fail "kitbox-test -d / is false"
if kitbox-test -d /nonexistent; then fail "kitbox-test -d /nonexistent is true"; fi
message=$(/usr/lib/kitbox/bin/install 2>&1 || true)
[[ $message == "install: missing file operand"* ]] || fail "the plain name install: $message"
ok "$first_line; a copy with -m 0640; kitbox-test -d /; the plain names in /usr/lib/kitbox/bin"

# A whole login through the broker, with the package's test account.
(
  cd "$work"
  timeout 60 lobby-mock 'lobby-login -a tulipjar -a 9 kiwi; echo $? >login-status; kill -INT $PPID' \
    >broker.out 2>&1 || true
)
[[ $(cat "$work/login-status" 2>/dev/null) == 0 ]] || { cat "$work/broker.out" >&2; fail "lobby-login through lobby-mock"; }
grep -qx 'req: StartSession' "$work/broker.out" && grep -qx 'resp: Success' "$work/broker.out" ||
  { cat "$work/broker.out" >&2; fail "the broker's trace"; }
ok "lobby-mock walked lobby-login through a whole login and a session start"

# The plug-in, loaded from where the package put it (xlator-static's default).
cat >"$work/nfs.conf" <<'CONF'
[General]
Local-Realms = EXAMPLE.ORG
[Static]
admin@EXAMPLE.ORG = root
svc/host@EXAMPLE.ORG = daemon
CONF
[[ $(xlator-static -c "$work/nfs.conf" -v -1 user admin@EXAMPLE.ORG) == 0 ]] || fail "xlator-static user"
[[ $(xlator-static -c "$work/nfs.conf" -v -1 principal krb5 svc/host@EXAMPLE.ORG) == "$(id -u daemon) $(id -g daemon)" ]] ||
  fail "xlator-static principal"
ok "xlator-static maps names through the installed plug-in"

# A program linked against libpeqshim with what its pkg-config file gives.
# shellcheck disable=SC2046
g++ -o "$work/peq-caller" "$dir/peq_caller.cpp" $(pkg-config --libs peqshim)
ldd "$work/peq-caller" | grep -q "=> /usr/lib/$(dpkg-architecture -q DEB_HOST_MULTIARCH 2>/dev/null ||
  gcc -print-multiarch)/peqshim/libpeqshim.so" || fail "peq-caller does not load the packaged libpeqshim"
expected='empty vs empty: equal
exception vs itself: equal
exception vs its copy: equal
exception vs an equal exception: unequal
exception vs empty: unequal'
[[ $("$work/peq-caller") == "$expected" ]] || fail "peq-caller's comparisons"
ok "a program linked against libpeqshim (pkg-config peqshim) runs"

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
