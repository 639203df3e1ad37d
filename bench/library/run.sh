#!/usr/bin/env bash
# Album linking against `cp -al`: both build a tree of hard links of the same
# 10,000-file album on one file system, each a whole process started afresh
# for every run, alternated; both outputs are counted after each run and
# removed before the next.
# usage: run.sh BUILD_DIR [PAIRS] [WORK_PARENT]      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [PAIRS] [WORK_PARENT]}")
[ -n "${2:-}" ] && PAIRS=$2
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 library_bench >/dev/null
command -v cp >/dev/null || { echo "cp is needed" >&2; exit 1; }
work=$(mktemp -d "${3:-/tmp}/qm-link-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
files=10000
album="$work/music/Album"
"$build/bin/library_bench" make "$album" "$files"
mkdir -p "$work/lib" "$work/cp"
want=$(find "$album" -type f | wc -l)
want_linked=$(find "$album" -type f -size +0 | wc -l)

ours() { "$build/bin/library_bench" link "$album" "$work/lib" > /dev/null; }
cp_al() { cp -al "$album" "$work/cp/Album"; }
clear_outputs() { rm -rf "$work/lib" "$work/cp" && mkdir -p "$work/lib" "$work/cp"; }
# Every file of the album is in the output, each one with content as a link
# (ours makes the empty ones afresh).
check_output() {
  local out=$work/lib
  [ "$1" = b ] && out=$work/cp
  local got linked
  got=$(find "$out" -type f | wc -l)
  linked=$(find "$out" -type f -links +1 | wc -l)
  [ "$got" = "$want" ] && [ "$linked" -ge "$want_linked" ] ||
    { echo "side $1 left $got files, $linked linked, of $want" >&2; return 1; }
}

echo "link a $files-file album ($(((files + 99) / 100)) folders), whole processes (ours / cp -al)"
paired_run --before clear_outputs --after check_output library/link-10000 ours cp_al
