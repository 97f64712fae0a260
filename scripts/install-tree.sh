#!/usr/bin/env bash
# make install and make uninstall: installs the build tree BUILD under $DESTDIR and the prefix it
# was configured with, or removes what the installations put there. It neither builds nor installs
# packages: it installs what `make` built. Programs and libraries are installed stripped; their
# debug information goes to .debug/NAME.debug beside each of them, where a debugger finds it
# whatever the prefix, and may be left out or deleted without touching them.
#
# Every installation is recorded in BUILD/install_record.txt: its DESTDIR, each file with its
# SHA-256, each link with its target, and the directories it created, each with the directory it
# really went to (links resolved). The directories are recorded before anything is installed, so
# that an interrupted installation run again still removes them. Installing again under the same
# DESTDIR adds to the record, so that files an earlier installation left (the debug files of an
# earlier build) go too; installing under another DESTDIR is refused while one is recorded.
# Nothing is installed where a file of a package of the system installed into is (the system
# under DESTDIR when it has a package database, else this one).
# Uninstalling works under the recorded DESTDIR only, and removes a file only while it still holds
# what was installed, in the directory it went to, and no package has taken it over.
#
#   install-tree.sh install BUILD [PREFIX]    PREFIX, when given, must be the configured one
#   install-tree.sh uninstall BUILD           DESTDIR, when set, must be the recorded one
set -euo pipefail
# A failure inside $(...) fails the assignment it feeds, as everywhere else.
shopt -s inherit_errexit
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

# The DESTDIR as an absolute name, so that a relative one means the same from anywhere; the root
# is no DESTDIR at all.
absolute() {
  [[ -n $1 ]] || return 0
  local path
  path=$(realpath -m -- "$1")
  [[ $path == / ]] || echo "$path"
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
  [[ -f $cache && -f $build/build.ninja ]] || die "nothing is built in $build: run make first"
  local prefix
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[^=]*=//p' "$cache")
  [[ -z $given_prefix || $given_prefix == "$prefix" ]] ||
    die "$build is configured for PREFIX=$prefix; run make PREFIX=$given_prefix first"
  [[ ! -f $record || $recorded_destdir == "$destdir" ]] ||
    die "$build is installed with $(shown "$recorded_destdir"); run make uninstall first"
  # A trial installation gives the list of files, and so of the directories that are missing yet.
  local trial=$build/install-trial created=() dirs dir
  rm -rf "$trial"
  DESTDIR=$trial cmake --install "$build" >/dev/null
  rm -rf "$trial"
  refuse_packaged_files
  dirs=$(with_debug_files | ancestors)
  while read -r dir; do
    [[ -e $destdir$dir ]] || created+=("$dir")
  done <<<"$dirs"
  write_record directories
  echo "installing $build under ${destdir}$prefix"
  DESTDIR=$destdir cmake --install "$build" | { grep -v '^-- Install configuration' || true; }
  separate_debug_information
  write_record
}

# Splits each installed ELF file of the manifest into the stripped file and its debug information,
# linked by a debug link (name and checksum); the debug files join the manifest. Both are made
# in a scratch directory of the build tree and then renamed into place, so that the tools'
# scratch files never lie among the installed ones, even when they are interrupted.
separate_debug_information() {
  local file debug split scratch=$build/install-debug debug_files=()
  rm -rf "$scratch"
  mkdir "$scratch"
  while read -r file || [[ -n $file ]]; do
    [[ -f $destdir$file && ! -L $destdir$file && $(head -c 4 "$destdir$file") == $'\x7fELF' ]] || continue
    # gdb looks for the debug link's name in the program's own directory and its .debug/.
    debug=${file%/*}/.debug/${file##*/}.debug
    split=$scratch/${file##*/}
    objcopy --only-keep-debug --compress-debug-sections "$destdir$file" "$split.debug"
    chmod 0644 "$split.debug"
    strip --remove-section=.comment --strip-unneeded -o "$split" "$destdir$file"
    objcopy --add-gnu-debuglink="$split.debug" "$split"
    mkdir -p "$destdir${debug%/*}"
    mv -f -- "$split.debug" "$destdir$debug"
    mv -f -- "$split" "$destdir$file"
    echo "-- Debug information: $destdir$debug"
    debug_files+=("$debug")
  done <"$manifest"
  rmdir "$scratch"
  ((${#debug_files[@]})) && printf '\n%s' "${debug_files[@]}" >>"$manifest"
  return 0
}

# Each file of the manifest and the debug file that may go beside it.
with_debug_files() {
  awk '{ print; dir = $0; sub(/[^/]*$/, "", dir); print dir ".debug/" substr($0, length(dir) + 1) ".debug" }' "$manifest"
}

# Which of the paths read, one a line, a package owns, as "PATH<TAB>PACKAGES" lines. A path is
# looked up as it is named, where it really leads, and through each link at the system's root
# (/bin to usr/bin), so that a package's file is found whichever of its names the package lists.
packaged_files() {
  local admindir=$destdir/var/lib/dpkg paths=() path real link target line
  while read -r path || [[ -n $path ]]; do
    [[ -n $path ]] && paths+=("$path")
  done
  [[ -f $admindir/status ]] && command -v dpkg-query >/dev/null && ((${#paths[@]})) || return 0
  local -A root_links=() named=()
  local reals pairs
  reals=$(realpath -m -- "${paths[@]/#/$destdir}")
  pairs=$(paste <(printf '%s\n' "${paths[@]}") - <<<"$reals")
  for link in "$destdir"/*; do
    [[ -L $link ]] || continue
    real=$(realpath -m -- "$link")
    [[ $real == "$destdir"/* ]] && root_links[${real#"$destdir"}]=/${link##*/}
  done
  while IFS=$'\t' read -r path real; do
    named[$path]=$path
    [[ $real == "$destdir"/* ]] || continue
    real=${real#"$destdir"}
    named[$real]=$path
    for target in "${!root_links[@]}"; do
      [[ $real == "$target"/* ]] && named[${root_links[$target]}${real#"$target"}]=$path
    done
  done <<<"$pairs"
  # Status 1 means that some were found in no package, which is what is wanted.
  local found status=0
  found=$(dpkg-query --admindir="$admindir" --search "${!named[@]}" 2>/dev/null) || status=$?
  ((status <= 1)) || die "cannot look up the files of the packages in $admindir"
  while IFS= read -r line; do
    path=${line##*: }
    [[ -v named[$path] ]] && printf '%s\t%s\n' "${named[$path]}" "${line%: *}"
  done <<<"$found"
}

# Refuses before anything changes when a file of the manifest, or the debug file that would go
# beside it, is a file of a package.
refuse_packaged_files() {
  local owned path packages
  owned=$(with_debug_files | packaged_files)
  [[ -n $owned ]] || return 0
  while IFS=$'\t' read -r path packages; do
    echo "make install: $destdir$path is a file of the package $packages" >&2
  done <<<"$owned"
  die "nothing installed: it would take the place of files of the system's packages"
}

# Where the directory of an installed path really is now, links resolved; fails when it is gone.
place_of() { realpath -e -- "$destdir${1%/*}" 2>/dev/null; }

# What the file at a path is now: "file<TAB>SHA256", "link<TAB>TARGET", or nothing when it is
# neither; fails when that cannot be told.
state_of() {
  local path=$1 value
  if [[ -L $path ]]; then
    value=$(readlink -- "$path") || return
    printf 'link\t%s\n' "$value"
  elif [[ -f $path ]]; then
    value=$(sha256sum <"$path") || return
    printf 'file\t%s\n' "${value%% *}"
  fi
}

# The record: the DESTDIR line, then "KIND<TAB>VALUE<TAB>PATH<TAB>PLACE" per file and link, of
# this installation (unless only the directories are wanted yet) and of earlier ones under the same
# DESTDIR that it did not replace, then "dir<TAB><TAB>PATH<TAB>PLACE" per created directory,
# deepest first. PLACE is where the file's directory, or the directory, really was (links resolved).
write_record() {
  local which=${1-all} file state place dir new=$record.new
  {
    echo "destdir $destdir"
    {
      if [[ $which == all ]]; then
        while read -r file || [[ -n $file ]]; do
          state=$(state_of "$destdir$file")
          [[ -n $state ]] || continue
          place=$(place_of "$file")
          printf '%s\t%s\t%s\n' "$state" "$file" "$place"
        done <"$manifest"
      fi
      # Earlier files that this installation did not write again.
      if [[ -f $record ]]; then
        recorded_entries | awk -F '\t' -v which="$which" \
          'NR == FNR { now[$0]; next } $1 != "dir" && (which != "all" || !($3 in now))' "$manifest" -
      fi
    } | sort -t $'\t' -k 3
    {
      for dir in "${created[@]}"; do
        place=$(realpath -m -- "$destdir$dir")
        printf 'dir\t\t%s\t%s\n' "$dir" "$place"
      done
      if [[ -f $record ]]; then recorded_entries | sed -n '/^dir\t/p'; fi
    } | sort -t $'\t' -k 3,3 -u -r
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
  # A DESTDIR that is gone (moved, or on a disk not mounted) would look like files removed by hand.
  [[ -z $destdir || -d $destdir ]] || die "DESTDIR=$destdir is not there; nothing removed"
  local entries kind value path place real now state why owned kept=0
  entries=$(recorded_entries)
  local -A packaged=()
  owned=$(recorded_entries | cut -f 3 | packaged_files)
  while IFS=$'\t' read -r path value; do
    [[ -n $path ]] && packaged[$path]=$value
  done <<<"$owned"
  # Each file is looked at and removed in the directory it went to, never through a link put in
  # its way since.
  while IFS=$'\t' read -r kind value path place; do
    [[ $kind == dir ]] && continue
    [[ -e $destdir$path || -L $destdir$path ]] || continue
    real=$place/${path##*/}
    # A look that fails stops the run, so that nothing is taken for changed and dropped unseen.
    now=$(place_of "$path")
    state=$(state_of "$real")
    if [[ $now != "$place" ]]; then
      why="its directory leads elsewhere now"
    elif [[ -v packaged[$path] ]]; then
      why="a file of the package ${packaged[$path]} now"
    elif [[ $state != "$kind"$'\t'"$value" ]]; then
      why="changed since it was installed"
    else
      echo "-- Removing: $destdir$path"
      rm -f -- "$real"
      continue
    fi
    echo "-- Keeping: $destdir$path ($why)"
    kept=1
  done <<<"$entries"
  # Deepest first; a directory that holds something else now, or leads elsewhere, is left alone.
  # A directory that could not be removed although empty keeps the record for another run.
  recorded_entries | sed -n 's/^dir\t\t//p' | while IFS=$'\t' read -r path place; do
    [[ $(realpath -e -- "$destdir$path" 2>/dev/null) == "$place" ]] || continue
    if rmdir -- "$place" 2>/dev/null; then
      echo "-- Removing: $destdir$path/"
    elif [[ -z $(find "$place" -mindepth 1 -print -quit) ]]; then
      die "cannot remove the directory $destdir$path; run make uninstall again"
    fi
  done
  rm -f "$manifest" "$record"
  ((kept == 0)) || echo "make uninstall: files that changed or moved since they were installed are kept" >&2
}

case $action in
  install) install_tree ;;
  uninstall) uninstall_tree ;;
  *) die "usage: install-tree.sh install|uninstall BUILD [PREFIX]" ;;
esac
