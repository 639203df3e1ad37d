#!/usr/bin/env bash
# Runs every area's benchmarks: each folder's run.sh gets the build folder.
set -euo pipefail
build=$(realpath "${1:-build}")
cd "$(dirname "$0")"
for script in */run.sh; do
  [ -f "$script" ] || continue
  echo "== ${script%/run.sh}"
  bash "$script" "$build"
done
