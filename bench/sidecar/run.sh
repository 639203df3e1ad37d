#!/usr/bin/env bash
# Port takeover: finding the listeners of one TCP port, each side a whole
# process started afresh for every run, the two alternated, against the
# outside program with the filter our lsof path gives it
# (`lsof -nP -sTCP:LISTEN -t -iTCP:PORT`: listening TCP sockets only, no name
# look-ups):
#   ours through /proc (tables and fd links; our fallback path) against lsof;
#   ours through lsof (spawn, read, parse) against lsof alone.
# Every run must name the one listener, a process of this benchmark.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 sidecar_bench >/dev/null
lsof=/usr/bin/lsof
[ -x "$lsof" ] || { echo "lsof (Debian package lsof) is needed" >&2; exit 1; }
bench="$build/bin/sidecar_bench"
work=$(mktemp -d)
listener=""
trap '[ -n "$listener" ] && kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT

# The listener holds its port while the FIFO stays open for writing.
mkfifo "$work/hold"
"$bench" listen < "$work/hold" > "$work/port" &
listener=$!
exec {hold}>"$work/hold"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

ours_proc() { "$bench" proc "$port" > "$work/out" {hold}>&-; }
ours_lsof() { "$bench" lsof "$port" > "$work/out" {hold}>&-; }
lsof_alone() { "$lsof" -nP -sTCP:LISTEN -t "-iTCP:$port" > "$work/out" {hold}>&-; }
found_listener() {
  [ "$(cat "$work/out")" = "$listener" ] || { echo "side $1 found '$(cat "$work/out")', not $listener" >&2; return 1; }
}

echo "listeners of one port ($port, $(ls -d /proc/[0-9]* | wc -l) processes on the machine), whole processes"
paired_run --after found_listener sidecar/listeners-proc ours_proc lsof_alone
paired_run --after found_listener sidecar/listeners-lsof-path ours_lsof lsof_alone
