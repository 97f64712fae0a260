#!/usr/bin/env bash
# make install and make uninstall: installs the build tree BUILD under $DESTDIR and the prefix it
# was configured with, or removes exactly what that installation put there (the files and links of
# CMake's install manifest, and the directories it created). It neither builds nor installs
# packages: it installs what `make` built. Programs and libraries are installed stripped; their
# debug information goes to PREFIX/lib/debug/.build-id/NN/REST.debug, named by build ID, where a
# debugger finds it, and may be left out or deleted without touching them.
#
#   install-tree.sh install BUILD [PREFIX]    PREFIX, when given, must be the configured one
#   install-tree.sh uninstall BUILD
set -euo pipefail
action=$1
build=$2
given_prefix=${3-}
destdir=${DESTDIR-}
die() {
  echo "make $action: $*" >&2
  exit 1
}

cache=$build/CMakeCache.txt
manifest=$build/install_manifest.txt
# The directories the installation created, for uninstall; the first line names the DESTDIR.
created_record=$build/install_directories.txt
[[ -f $cache && -f $build/build.ninja ]] || die "nothing is built in $build: run make first"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[^=]*=//p' "$cache")

# Every directory above the installed files, up to the root, deepest first.
ancestors() {
  local file dir
  while read -r file || [[ -n $file ]]; do
    dir=${file%/*}
    while [[ -n $dir ]]; do
      echo "$dir"
      dir=${dir%/*}
    done
  done <"$manifest" | sort -u -r
}

install_tree() {
  [[ -z $given_prefix || $given_prefix == "$prefix" ]] ||
    die "$build is configured for PREFIX=$prefix; run make PREFIX=$given_prefix first"
  # A trial installation gives the list of files, and so of the directories that are missing yet.
  local trial=$build/install-trial created=() dir
  rm -rf "$trial"
  DESTDIR=$trial cmake --install "$build" >/dev/null
  rm -rf "$trial"
  while read -r dir; do
    [[ -e $destdir$dir ]] || created+=("$dir")
  done < <(ancestors)
  if [[ -f $created_record && $(head -n 1 "$created_record") == "destdir $destdir" ]]; then
    mapfile -t -O ${#created[@]} created < <(tail -n +2 "$created_record")
  fi
  echo "installing $build under ${destdir}$prefix"
  DESTDIR=$destdir cmake --install "$build" | grep -v '^-- Install configuration' || true
  separate_debug_information
  { echo "destdir $destdir"; printf '%s\n' "${created[@]}" | sort -u -r; } >"$created_record"
}

# Splits each installed ELF file of the manifest into the stripped file and its debug information,
# linked by build ID and debug link; the debug files join the manifest, the directories made for
# them the caller's list of created ones.
separate_debug_information() {
  local file id debug dir debug_files=()
  while read -r file || [[ -n $file ]]; do
    [[ -f $destdir$file && ! -L $destdir$file && $(head -c 4 "$destdir$file") == $'\x7fELF' ]] || continue
    id=$(readelf -n "$destdir$file" | sed -n 's/^ *Build ID: *//p')
    [[ -n $id ]] || continue
    debug=$prefix/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    dir=${debug%/*}
    while [[ -n $dir && ! -e $destdir$dir ]]; do
      created+=("$dir")
      dir=${dir%/*}
    done
    mkdir -p "$destdir${debug%/*}"
    objcopy --only-keep-debug --compress-debug-sections "$destdir$file" "$destdir$debug"
    chmod 0644 "$destdir$debug"
    strip --remove-section=.comment --strip-unneeded "$destdir$file"
    objcopy --add-gnu-debuglink="$destdir$debug" "$destdir$file"
    echo "-- Debug information: $destdir$debug"
    debug_files+=("$debug")
  done <"$manifest"
  ((${#debug_files[@]})) && printf '\n%s' "${debug_files[@]}" >>"$manifest"
  return 0
}

uninstall_tree() {
  [[ -f $manifest ]] || die "$build has installed nothing"
  local file dir
  while read -r file || [[ -n $file ]]; do
    if [[ -e $destdir$file || -L $destdir$file ]]; then
      echo "-- Removing: $destdir$file"
      rm -f "$destdir$file"
    fi
  done <"$manifest"
  if [[ -f $created_record && $(head -n 1 "$created_record") == "destdir $destdir" ]]; then
    # Deepest first; a directory that holds something else now is left alone.
    tail -n +2 "$created_record" | while read -r dir; do
      rmdir "$destdir$dir" 2>/dev/null && echo "-- Removing: $destdir$dir/" || true
    done
    rm -f "$created_record"
  fi
}

case $action in
  install) install_tree ;;
  uninstall) uninstall_tree ;;
  *) die "usage: install-tree.sh install|uninstall BUILD [PREFIX]" ;;
esac
