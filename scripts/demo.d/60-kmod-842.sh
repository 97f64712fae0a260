#!/usr/bin/env bash
# The 842 kernel module: the module information of 842.ko, built against the harness, as the
# kernel's module tools read it.
set -euo pipefail
ko="$BUILD/kmod-842/842.ko"
modinfo=$(command -v modinfo || echo /usr/sbin/modinfo)

echo "\$ file 842.ko"
file -b "$ko" 2>/dev/null || readelf -h "$ko" | grep -E 'Class|Type|Machine'
echo
echo "\$ modinfo 842.ko"
"$modinfo" "$ko" | sed "s|$BUILD/||"
echo
echo "\$ nm --undefined-only 842.ko   (what the module takes from the kernel and the 842 library)"
nm --undefined-only "$ko"
