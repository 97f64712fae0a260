#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would on a fresh machine of a Debian release: a
# minbase tree with only git, make and ca-certificates added (scripts/debian-tree.sh, cached between
# runs), a clone of this repository's committed state in /srv/kitbox, then `make check` and
# `make demo` there as root. Nothing of this clone's own build or uncommitted changes goes in. The
# clone is not under /root, which other users cannot enter: the suite's ordinary-user cases run the
# built programs as uid 65534.
#
#   check-release.sh RELEASE [DIR]
#
# DIR (default build-release/RELEASE) is replaced; it stays after the run for a look inside
# (`scripts/debian-tree.sh run DIR bash`). Each command is ended after CHECK_RELEASE_TIMEOUT seconds
# (default 1800) and counts as failed then; the times of both are printed.
set -euo pipefail
release=${1:?usage: check-release.sh RELEASE [DIR]}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${2:-$root/build-release/$release}
limit=${CHECK_RELEASE_TIMEOUT:-1800}
tree=$root/scripts/debian-tree.sh

began=$SECONDS
"$tree" create "$release" "$dir" git make ca-certificates
clone=$dir/srv/kitbox
git clone -q --no-checkout "$root" "$clone"
git -C "$clone" fetch -q "$root" HEAD
git -C "$clone" checkout -q --detach FETCH_HEAD
echo "==== check-release $release: tree ready in $((SECONDS - began)) s ($(git -C "$clone" log -1 --format='%h %s' | cut -c 1-72))"

# The whole run is bounded too: a command that ignores its timeout is still ended with the tree's
# namespaces.
# shellcheck disable=SC2016 # the tree's shell expands it
timeout --kill-after=30 $((2 * limit + 60)) "$tree" run "$dir" bash -c '
  cd /srv/kitbox
  . /etc/os-release
  for command in check demo; do
    began=$SECONDS
    status=0
    timeout --kill-after=10 "$1" make "$command" </dev/null || status=$?
    echo "==== check-release $VERSION_CODENAME: make $command took $((SECONDS - began)) s (status $status)"
    ((status == 0)) || exit "$status"
  done' bash "$limit"
