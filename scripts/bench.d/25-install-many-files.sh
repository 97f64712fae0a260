#!/usr/bin/env bash
# install: per-file cost of -t with 10,000 and 100,000 small files and of -C over 10,000 identical
# ones, against a bare open/write/fchmod/close loop, on the build directory's file system.
set -euo pipefail
bench="$BUILD/bench/install/install-many-files-benchmark"
if [ ! -x "$bench" ]; then
  echo "install-many-files-benchmark not built; skipped"
  exit 0
fi
"$bench" "$BUILD"
