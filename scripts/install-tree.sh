#!/usr/bin/env bash
# make install and make uninstall: installs the build tree BUILD under $DESTDIR and the prefix it
# was configured with, or removes what the installations put there. It neither builds nor installs
# packages: it installs what `make` built. Programs and libraries are installed stripped; their
# debug information goes to .debug/NAME.debug beside each of them, where a debugger finds it
# whatever the prefix, and may be left out or deleted without touching them.
#
# Every installation is recorded in BUILD/install_record.txt: its DESTDIR, each file with its
# SHA-256, each link with its target, and the directories it created. Installing again under the
# same DESTDIR adds to the record, so that files an earlier installation left (the debug files of
# an earlier build) go too; installing under another DESTDIR is refused while one is recorded.
# Uninstalling works under the recorded DESTDIR only, and removes a file only while it still holds
# what was installed.
#
#   install-tree.sh install BUILD [PREFIX]    PREFIX, when given, must be the configured one
#   install-tree.sh uninstall BUILD           DESTDIR, when set, must be the recorded one
set -euo pipefail
action=$1
build=$2
given_prefix=${3-}
die() {
  echo "make $action: $*" >&2
  exit 1
}

cache=$build/CMakeCache.txt
manifest=$build/install_manifest.txt
record=$build/install_record.txt
[[ -f $cache && -f $build/build.ninja ]] || die "nothing is built in $build: run make first"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[^=]*=//p' "$cache")

# The DESTDIR as an absolute name, so that a relative one means the same from anywhere.
absolute() {
  [[ -z $1 ]] || realpath -m -- "$1"
}
destdir=$(absolute "${DESTDIR-}")
recorded_destdir=
if [[ -f $record ]]; then
  recorded_destdir=$(sed -n '1s/^destdir //p' "$record")
fi
shown() { if [[ -n $1 ]]; then echo "DESTDIR=$1"; else echo "no DESTDIR"; fi; }

# Every directory above the given files, up to the root, deepest first.
ancestors() {
  local file dir
  while read -r file || [[ -n $file ]]; do
    dir=${file%/*}
    while [[ -n $dir ]]; do
      echo "$dir"
      dir=${dir%/*}
    done
  done | sort -u -r
}

install_tree() {
  [[ -z $given_prefix || $given_prefix == "$prefix" ]] ||
    die "$build is configured for PREFIX=$prefix; run make PREFIX=$given_prefix first"
  [[ ! -f $record || $recorded_destdir == "$destdir" ]] ||
    die "$build is installed with $(shown "$recorded_destdir"); run make uninstall first"
  # A trial installation gives the list of files, and so of the directories that are missing yet.
  local trial=$build/install-trial created=() dir
  rm -rf "$trial"
  DESTDIR=$trial cmake --install "$build" >/dev/null
  rm -rf "$trial"
  while read -r dir; do
    [[ -e $destdir$dir ]] || created+=("$dir")
  done < <(ancestors <"$manifest")
  echo "installing $build under ${destdir}$prefix"
  DESTDIR=$destdir cmake --install "$build" | grep -v '^-- Install configuration' || true
  separate_debug_information
  write_record
}

# Splits each installed ELF file of the manifest into the stripped file and its debug information,
# linked by a debug link (name and checksum); the debug files join the manifest, the directories
# made for them the caller's list of created ones.
separate_debug_information() {
  local file debug dir debug_files=()
  while read -r file || [[ -n $file ]]; do
    [[ -f $destdir$file && ! -L $destdir$file && $(head -c 4 "$destdir$file") == $'\x7fELF' ]] || continue
    # gdb looks for the debug link's name in the program's own directory and its .debug/.
    debug=${file%/*}/.debug/${file##*/}.debug
    dir=${debug%/*}
    [[ -e $destdir$dir ]] || created+=("$dir")
    mkdir -p "$destdir$dir"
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

# What an installed path is now: "file<TAB>SHA256", "link<TAB>TARGET", or nothing when it is
# neither.
state_of() {
  local path=$destdir$1
  if [[ -L $path ]]; then
    printf 'link\t%s\n' "$(readlink -- "$path")"
  elif [[ -f $path ]]; then
    printf 'file\t%s\n' "$(sha256sum <"$path" | cut -d ' ' -f 1)"
  fi
}

# The record: the DESTDIR line, then "KIND<TAB>VALUE<TAB>PATH" per file and link, of this
# installation and of earlier ones under the same DESTDIR that it did not replace, then
# "dir<TAB><TAB>PATH" per created directory, deepest first.
write_record() {
  local file state new=$record.new
  {
    echo "destdir $destdir"
    {
      while read -r file || [[ -n $file ]]; do
        state=$(state_of "$file")
        [[ -n $state ]] && printf '%s\t%s\n' "$state" "$file"
      done <"$manifest"
      # Earlier files that this installation did not write again.
      if [[ -f $record ]]; then
        recorded_entries | awk -F '\t' 'NR == FNR { now[$0]; next } $1 != "dir" && !($3 in now)' "$manifest" -
      fi
    } | sort -t $'\t' -k 3
    {
      if ((${#created[@]})); then printf 'dir\t\t%s\n' "${created[@]}"; fi
      if [[ -f $record ]]; then recorded_entries | sed -n '/^dir\t/p'; fi
    } | sort -t $'\t' -k 3 -u -r
  } >"$new"
  mv "$new" "$record"
}

recorded_entries() { tail -n +2 "$record"; }

uninstall_tree() {
  [[ -f $record ]] || die "$build has nothing installed"
  if [[ -n ${DESTDIR+set} && $destdir != "$recorded_destdir" ]]; then
    die "$build is installed with $(shown "$recorded_destdir"), not $(shown "$destdir"); nothing removed"
  fi
  destdir=$recorded_destdir
  local kind value path kept=0
  while IFS=$'\t' read -r kind value path; do
    [[ $kind == dir ]] && continue
    [[ -e $destdir$path || -L $destdir$path ]] || continue
    if [[ $(state_of "$path") == "$kind"$'\t'"$value" ]]; then
      echo "-- Removing: $destdir$path"
      rm -f -- "$destdir$path"
    else
      echo "-- Keeping: $destdir$path (changed since it was installed)"
      kept=1
    fi
  done < <(recorded_entries)
  # Deepest first; a directory that holds something else now is left alone.
  recorded_entries | sed -n 's/^dir\t\t//p' | while read -r path; do
    rmdir -- "$destdir$path" 2>/dev/null && echo "-- Removing: $destdir$path/" || true
  done
  rm -f "$record" "$manifest"
  ((kept == 0)) || echo "make uninstall: files changed since they were installed are kept" >&2
}

case $action in
  install) install_tree ;;
  uninstall) uninstall_tree ;;
  *) die "usage: install-tree.sh install|uninstall BUILD [PREFIX]" ;;
esac
