#!/usr/bin/env bash
# Reading the catalogue: the page's worker read path (its FeedLoader, run in
# Node) on feeds of 1,000 and 10,000 signed uploads, against Node's own
# Ed25519 (crypto.verify) on the same signatures, alternated in one process.
# The feeds are made once by the page's own test tooling and kept in the build
# folder (SIZES, default "1000 10000").
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
frontend="$here/../../frontend"
source "$here/../lib/paired.sh"
_paired_check_count
sizes=${SIZES:-1000 10000}
feeds="$build/bench-catalogue"
mkdir -p "$feeds"
files=()
for n in $sizes; do
  f="$feeds/catalogue-$n.json"
  if [ ! -s "$f" ]; then
    (cd "$frontend" && node_modules/.bin/vite-node src/test/make-catalogue.ts -- "$n" "$f.tmp") && mv "$f.tmp" "$f"
  fi
  files+=("$f")
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$frontend" && node_modules/.bin/vite-node --root .. --config vite.config.ts ../bench/catalogue/read.ts -- "$PAIRS" "${files[@]}") > "$work/pairs"
echo "load: $(uptime)"
echo "first read of the catalogue in the worker's loader / Node's crypto.verify on the same signatures"
for n in $sizes; do
  paired_times "catalogue/first-read-$n" loader crypto.verify < <(awk -v s="catalogue-$n" '$1 == s { print $2, $3 }' "$work/pairs")
  awk -v t="$PAIRED_MEDIAN_A" -v n="$n" 'BEGIN { printf "  loader: %.0f us a document\n", t / n / 1000 }'
done
