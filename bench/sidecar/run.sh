#!/usr/bin/env bash
# Port takeover: finding the listeners of a port through /proc (our fallback
# path) against the outside program `lsof -t -i :PORT`, same port, same run.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
ninja -C "$build" sidecar_bench >/dev/null
lsof=/usr/bin/lsof
[ -x "$lsof" ] || { echo "lsof (Debian package lsof) is needed" >&2; exit 1; }
runs=${RUNS:-30}
procs=$(ls -d /proc/[0-9]* | wc -l)
read -r port ob om of rb rm rf lb lm lf < <("$build/bin/sidecar_bench" "$runs" "$lsof")
echo "listeners of one port ($port, $procs processes on the machine), best of $runs (ms)"
printf "  ours, /proc tables and fd links        %8.3f  (median %.3f, found %s)\n" "$ob" "$om" "$of"
printf "  lsof -t -i :PORT, whole process        %8.3f  (median %.3f, found %s)\n" "$rb" "$rm" "$rf"
printf "  ours through lsof -nP -sTCP:LISTEN -t  %8.3f  (median %.3f, found %s)\n" "$lb" "$lm" "$lf"
awk -v o="$ob" -v r="$rb" 'BEGIN { printf "  ratio ours (/proc) / lsof: %.3f\n", o / r }'
