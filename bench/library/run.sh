#!/usr/bin/env bash
# Album linking against `cp -al`: both build the same tree of hard links from a
# 10,000-file album on one file system, alternately, in one run.
# usage: run.sh BUILD_DIR [RUNS] [WORK_PARENT]
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [RUNS] [WORK_PARENT]}")
ninja -C "$build" library_bench >/dev/null
command -v cp >/dev/null || { echo "cp is needed" >&2; exit 1; }
work=$(mktemp -d "${3:-/tmp}/qm-link-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/library_bench" "$work" "${2:-15}" 10000
