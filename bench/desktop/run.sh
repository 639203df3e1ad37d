#!/usr/bin/env bash
# The diagnostics report's log tail on daemon logs of 100 MB and 1 GB against
# `tail -n 80` on the same files: wall time (paired) and peak memory. Ours
# reads each file from its start with flat memory; tail seeks from the end, so
# it is expected to be far faster; the memory figure is the one that matters.
# Then the time from the main window's close request to the program's exit
# with both stand-in daemons running, against the stand-ins' own stop time
# (the node's shutdown call and SIGTERM to the Ceramic stand-in, sent
# directly): one fresh program per run, under Xvfb.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh; SIZES_MB to change the sizes)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 diagnostics_bench shutdown_bench >/dev/null
bench="$build/bin/diagnostics_bench"
work=$(mktemp -d "$build/bench-diag-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Log-like lines of varied length, a few of them not UTF-8.
make_log() {
  local mb=$1 file=$2
  /usr/bin/python3 - "$mb" "$file" <<'PY'
import sys
mb, path = int(sys.argv[1]), sys.argv[2]
block = b"".join(
    (b"2026-01-01T00:00:00Z INFO swarm: peer %06d connected via /ip4/127.0.0.1/tcp/%d " % (i, 4000 + i)
     + (b"x" * (i % 97)) + (b"\xff\xfe" if i % 1000 == 0 else b"") + b"\n")
    for i in range(10000))
with open(path, "wb") as f:
    written = 0
    while written < mb * 1024 * 1024:
        f.write(block)
        written += len(block)
PY
}

for mb in ${SIZES_MB:-100 1024}; do
  rm -f "$work/ours" "$work/theirs"
  log="$work/kubo.stderr.log"
  make_log "$mb" "$log"
  size=$(stat -c %s "$log")
  ours() { "$bench" "$log" > "$work/ours"; }
  theirs() { tail -n 80 "$log" > "$work/theirs"; }
  same_last_line() {
    [ -f "$work/ours" ] && [ -f "$work/theirs" ] || return 0
    [ "$(tail -n 1 "$work/ours")" = "$(tail -n 1 "$work/theirs")" ] || { echo "side $1: last lines differ" >&2; return 1; }
  }
  echo "log of $size bytes"
  paired_run --after same_last_line "desktop/diagnostics-tail-${mb}MB" ours theirs
  ours_kb=$(/usr/bin/time -f %M "$bench" "$log" 2>&1 >/dev/null | tail -n 1)
  tail_kb=$(/usr/bin/time -f %M tail -n 80 "$log" 2>&1 >/dev/null | tail -n 1)
  echo "PEAK desktop/diagnostics-tail-${mb}MB: ours ${ours_kb} KiB, tail ${tail_kb} KiB"
  rm -f "$log"
done

# The stop: each pair is one program closed through its window and one whose
# stand-ins are stopped directly, alternated; times in nanoseconds.
pairs=$((PAIRS + 1))
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  for _ in $(seq "$2"); do
    a=$("$1/bin/shutdown_bench" "$1/bin" close) || exit 1
    b=$("$1/bin/shutdown_bench" "$1/bin" direct) || exit 1
    echo "$a $b"
  done' _ "$build" "$pairs" > "$work/stop-times"
paired_times desktop/close-to-exit close standins-stop < "$work/stop-times"
