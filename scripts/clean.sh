#!/usr/bin/env bash
# make clean: removes the given build directories, all but the install record of one that has
# one, so that make uninstall can still remove what the installations of that tree put there.
#
#   clean.sh DIRECTORY...
set -euo pipefail
for tree in "$@"; do
  if [[ -f $tree/install_record.txt ]]; then
    find "$tree" -mindepth 1 -maxdepth 1 ! -name install_record.txt -exec rm -rf -- {} +
    echo "make clean: $tree/install_record.txt is kept for make uninstall"
  else
    rm -rf -- "$tree"
  fi
done
