#!/usr/bin/env bash
# The bounded JSON reader against simdjson on the same text, in one process,
# alternated pair by pair: for each shape (arrays of objects, of arrays, of
# numbers; objects of objects and of numbers) at sizes that double
# (SIZES_KIB, default "256 512 1024 2048 4096", all under the 4 MiB reply
# cap). simdjson is linear in every shape, so the ratio staying level as the
# size doubles is the figure to read: ours is linear in size whatever the
# shape. The last line of each shape gives the ratio at the largest size over
# the ratio at the smallest (about 1 when linear, about the size factor when
# quadratic).
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 json_bench >/dev/null
sizes=${SIZES_KIB:-256 512 1024 2048 4096}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

_paired_check_count
# shellcheck disable=SC2086
"$build/bin/json_bench" "$PAIRS" $sizes > "$work/pairs"
for shape in $(awk '{ print $1 }' "$work/pairs" | uniq); do
  echo "$shape: bounded reader / simdjson, by size"
  first="" last=""
  for kib in $sizes; do
    paired_times "json/$shape-${kib}KiB" bounded simdjson \
      < <(awk -v s="$shape" -v k="$kib" '$1 == s && $2 == k { print $3, $4 }' "$work/pairs")
    ratio=$(awk -v a="$PAIRED_MEDIAN_A" -v b="$PAIRED_MEDIAN_B" 'BEGIN { printf "%.6g", a / b }')
    [ -z "$first" ] && first=$ratio
    last=$ratio
  done
  awk -v f="$first" -v l="$last" -v s="$shape" -v lo="${sizes%% *}" -v hi="${sizes##* }" \
    'BEGIN { printf "GROWTH json/%s: ratio at %s KiB over ratio at %s KiB: %.2f (size factor %.0f)\n", s, hi, lo, l / f, hi / lo }'
done
