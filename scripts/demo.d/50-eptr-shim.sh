#!/usr/bin/env bash
# libpeqshim: the one operator it exports at version CXXABI_1.3.3, and a program that calls it
# through a reference bound to that version.
set -euo pipefail
lib="$BUILD/eptr-shim/libpeqshim.so"
caller="$BUILD/tests/eptr-shim/peq-caller"

echo "\$ nm -D --defined-only --with-symbol-versions libpeqshim.so"
nm -D --defined-only --with-symbol-versions "$lib"
echo
echo "\$ readelf -W --dyn-syms libpeqshim.so | grep -v ' UND '"
readelf -W --dyn-syms "$lib" | grep -v ' UND '
echo
echo "\$ readelf -W --version-info libpeqshim.so   (version definitions)"
readelf -W --version-info "$lib" | sed -n '/Version definition/,/^$/p'
echo "\$ readelf -W --dynamic libpeqshim.so | grep -E 'NEEDED|SONAME'"
readelf -W --dynamic "$lib" | grep -E 'NEEDED|SONAME'
echo
echo "\$ nm -D --undefined-only --with-symbol-versions peq-caller | grep exception_ptreq"
nm -D --undefined-only --with-symbol-versions "$caller" | grep exception_ptreq
echo "\$ LD_DEBUG=bindings peq-caller   (binding of the operator, then the program's output)"
LD_DEBUG=bindings "$caller" 2>&1 >/dev/null | grep -o 'binding file .*exception_ptreq.*' | sed "s|$BUILD/||g"
"$caller"
