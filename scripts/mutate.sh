#!/usr/bin/env bash
# make mutate: applies each deliberate break kept under tests/mutations/<label>/*.patch alone to a
# scratch copy of the tree, builds it, runs the tests of that label and says whether they caught
# it; ends with a summary and status 1 when any break went unnoticed or could not be tried.
#
#   scripts/mutate.sh [LABEL | PATCH]...
#
# Without arguments every patch is tried; a LABEL (install, lib, ...) narrows to its folder, a
# PATCH names one file. The copy and its build live in build-mutate/ (MUTATE_DIR): the copy keeps
# the timestamps of files whose contents did not change, so one build serves every patch and each
# rebuild compiles only what the patch (and the undoing of the previous one) touched.
# A patch whose paragraph has a line "Checked by: COMMAND" is noticed by a check outside ctest
# (the DKMS check in Debian trees, say): it is listed with that command and not tried here.
# MUTATE_CTEST_ARGS adds arguments to every ctest run, e.g. "-E Suite" to see which breaks the
# suite misses without the tests of Suite; MUTATE_TIMEOUT (seconds, default 120) ends a test that
# a break sent round in circles.
set -uo pipefail

# The whole script is read before it runs, so that editing it meanwhile cannot change a run.
main() {
  top=$(git rev-parse --show-toplevel) || exit 2
  cd "$top" || exit 2
  work=${MUTATE_DIR:-$top/build-mutate}
  tree=$work/tree
  build=$work/build
  jobs=${JOBS:-$(nproc)}
  # Extra ctest arguments, blank-separated.
  read -ra ctest_args <<<"${MUTATE_CTEST_ARGS:-}"
  mutations=tests/mutations

  patches=()
  if (($# == 0)); then
    mapfile -t patches < <(find "$mutations" -name '*.patch' | sort)
  else
    for wanted in "$@"; do
      if [[ -f $wanted ]]; then
        # The folder a patch is in names the label whose tests must notice it.
        wanted=$(realpath --relative-to="$top" "$wanted")
        [[ $wanted == "$mutations"/*/*.patch ]] ||
          { echo "mutate: $wanted is not a patch under $mutations/<label>/" >&2; exit 2; }
        patches+=("$wanted")
      elif [[ -d $mutations/$wanted ]]; then
        mapfile -t -O "${#patches[@]}" patches < <(find "$mutations/$wanted" -name '*.patch' | sort)
      else
        echo "mutate: $wanted is neither a patch nor a label under $mutations/" >&2
        exit 2
      fi
    done
  fi
  ((${#patches[@]})) || { echo "mutate: no patches under $mutations/" >&2; exit 2; }

  # The copy: every file git knows (with its contents in the work tree), copied only when it
  # differs, and nothing else.
  sync_tree() {
    mkdir -p "$tree"
    local listed=$work/files
    git ls-files -z --cached --others --exclude-standard | sort -z >"$listed"
    while IFS= read -r -d '' file; do
      [[ -f $file ]] || continue
      if ! cmp -s "$file" "$tree/$file"; then
        mkdir -p "$tree/$(dirname "$file")"
        cp -P "$file" "$tree/$file"
      fi
    done <"$listed"
    (cd "$tree" && find . -type f -printf '%P\0' | sort -z | comm -z -13 "$listed" - | xargs -0 -r rm -f)
  }

  # git apply inside the copy, which must not take the repository above it for its own.
  apply_in_tree() { (cd "$tree" && GIT_CEILING_DIRECTORIES=$work git apply "$@"); }

  # The label a patch is named for is its folder's name.
  label_of() { basename "$(dirname "$1")"; }

  echo "mutate: copying the tree to $tree"
  sync_tree
  if [[ ! -f $build/build.ninja ]]; then
    (cd "$tree" && cmake --preset default -B "$build") >"$work/configure.log" 2>&1 ||
      { echo "mutate: configuring failed, see $work/configure.log" >&2; exit 2; }
  fi
  echo "mutate: building the unchanged tree"
  cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 ||
    { echo "mutate: the unchanged tree does not build, see $work/build.log" >&2; exit 2; }

  caught=() missed=() broken=() elsewhere=()
  for patch in "${patches[@]}"; do
    label=$(label_of "$patch")
    name=$label/$(basename "$patch" .patch)
    checker=$(sed -n '/^diff --git/q; s/^Checked by: //p' "$patch")
    if [[ -n $checker ]]; then
      echo "mutate: $name: checked outside ctest, by: $checker"
      elsewhere+=("$name: $checker")
      continue
    fi
    log=$work/logs/${name//\//-}.log
    mkdir -p "$work/logs"
    if ! apply_in_tree --check "$top/$patch" 2>"$log"; then
      echo "mutate: $name: does not apply (see $log)"
      broken+=("$name (does not apply)")
      continue
    fi
    apply_in_tree "$top/$patch"
    # Another component's tests never run for this one's break, and the kernel module's and the
    # fuzz targets' are long; the kernel module's own breaks do run its tests.
    excluded='^(fuzz|kmod-842)$'
    [[ $label == kmod-842 ]] && excluded='^fuzz$'
    if ! cmake --build "$build" -j "$jobs" >"$log" 2>&1; then
      echo "mutate: $name: does not build (see $log)"
      broken+=("$name (does not build)")
    elif ctest --test-dir "$build" -j "$jobs" -L "^$label\$" -LE "$excluded" --timeout "${MUTATE_TIMEOUT:-120}" \
        "${ctest_args[@]}" --output-on-failure >>"$log" 2>&1; then
      echo "mutate: $name: MISSED, every test of $label passes"
      missed+=("$name")
    else
      failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -c ' - ')
      echo "mutate: $name: caught ($failed failing tests, see $log)"
      caught+=("$name")
    fi
    apply_in_tree -R "$top/$patch"
  done

  total=${#patches[@]}
  echo
  echo "mutate: $total patches: ${#caught[@]} caught, ${#missed[@]} missed, ${#broken[@]} not tried," \
    "${#elsewhere[@]} checked outside ctest"
  for name in "${missed[@]}"; do echo "  missed: $name"; done
  for name in "${broken[@]}"; do echo "  not tried: $name"; done
  for name in "${elsewhere[@]}"; do echo "  outside ctest: $name"; done
  ((${#missed[@]} == 0 && ${#broken[@]} == 0))
}

main "$@"
