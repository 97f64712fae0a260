#!/usr/bin/env bash
# install: the copy engine on a 1 GiB file against a bare copy_file_range loop, and a 1 GiB sparse
# file holding 16 MiB of data, on the build directory's file system.
set -euo pipefail
work=$(mktemp -d "$BUILD/install-copy-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/install/install-copy-benchmark" "$work" "${INSTALL_COPY_BENCH_RUNS:-6}"
