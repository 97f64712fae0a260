#!/usr/bin/env bash
# The 842 kernel module: what its object, built against the harness, takes from the kernel and
# the 842 library, and the module information of the 842.ko that make check-kernel last built
# against a real kernel.
set -euo pipefail
object=$(find "$BUILD/tests/support/kmod842-harness" -name 842.c.o -print -quit)
modinfo=$(command -v modinfo || echo /usr/sbin/modinfo)

echo "\$ nm --undefined-only 842.o   (what the module takes from the kernel and the 842 library)"
nm --undefined-only "$object"
echo
# shellcheck disable=SC2012 # the newest by time, of paths this tree's checks made
ko=$(ls -t "$BUILD"/kernel-check/*/842/842.ko "$BUILD"/kernel-check/trixie-root/kmod/*/842/842.ko 2>/dev/null |
  head -n 1) || true
if [[ -n $ko ]]; then
  echo "\$ modinfo 842.ko   (built by make check-kernel)"
  "$modinfo" "$ko" | sed "s|$BUILD/||"
else
  echo "(make check-kernel builds 842.ko against real kernels; modinfo shows it then)"
fi
