#!/usr/bin/env bash
# plugin-static: xlator-static maps names of a scratch configuration to this machine's users and
# groups through the plug-in, and edits the file in place.
set -euo pipefail
tool="$BUILD/bin/xlator-static"
plugin="$BUILD/lib/xlator/static.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
conf="$work/nfs.conf"
cat >"$conf" <<'CONF'
# Principals of the realm mapped to local accounts
[General]
Local-Realms = EXAMPLE.ORG

[Static]
admin@EXAMPLE.ORG = root
svc/host@EXAMPLE.ORG = daemon
guest@EXAMPLE.ORG = nobody
CONF
# -v -1 keeps the plug-in quiet unless a command asks for its messages.
run() {
  echo "\$ xlator-static $*"
  "$tool" -c "$conf" -p "$plugin" -v -1 "$@" 2>&1 || echo "(exit status $?)"
}

echo "--- configuration"; cat "$conf"; echo "---"
run user admin@EXAMPLE.ORG
run principal krb5 svc/host@EXAMPLE.ORG
run groups krb5 admin@EXAMPLE.ORG
run uid "$(id -u nobody)"
run -v 4 user guest@EXAMPLE.ORG   # init logs every mapping it builds
run user stranger@EXAMPLE.ORG
run principal KRB5 admin@EXAMPLE.ORG

echo; echo "Editing: map ops@EXAMPLE.ORG to bin, quote a value with a comment sign, drop guest"
run set Static ops@EXAMPLE.ORG bin
run set General Note "keep # this"
run unset Static guest@EXAMPLE.ORG
echo "--- configuration after the edits"; cat "$conf"; echo "---"
run user ops@EXAMPLE.ORG
run get General Note
run dump
