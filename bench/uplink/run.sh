#!/usr/bin/env bash
# Uplink measurement: ours (the uplink test's zero-byte body, rate from its
# steady window) against `curl -T` of a file of the same ten seconds' size
# (`%{speed_upload}`), both posting to one loopback discard server that reads
# at a fixed rate (RATE bytes/s, 1,000,000 unless set). The sides alternate;
# each figure is a rate, fed to paired.sh as the time one megabit takes, so
# the ratio is curl's rate over ours. Then both medians in kbit/s and whether
# they agree within 10%. Each run takes about ten seconds.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/uplink_bench"
ninja -C "$build" -j2 uplink_bench >/dev/null
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
rate=${RATE:-1000000}

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$bench" serve "$rate" > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -n1 "$work/port")/api/uplink-discard"
head -c $((rate * 10)) /dev/zero > "$work/body"

# One megabit at K kbit/s takes 1e12 / K ns.
as_ns() { awk -v k="$1" 'BEGIN { if (k <= 0) exit 1; printf "%d\n", 1e12 / k }'; }
ours() { as_ns "$("$bench" measure "$url")"; }
theirs() {
  local bps
  bps=$(curl -sS -o /dev/null -X POST -H 'content-type: application/octet-stream' -T "$work/body" \
    -w '%{speed_upload}' "$url")
  as_ns "$(awk -v b="$bps" 'BEGIN { printf "%f", b * 8 / 1000 }')"
}

echo "uplink at $rate bytes/s through a loopback discard server (ours / curl -T), time of one megabit"
for _ in $(seq 0 "$PAIRS"); do
  echo "$(ours) $(theirs)"
done > "$work/times"
paired_times uplink/measure ours curl < "$work/times"
awk -v a="$PAIRED_MEDIAN_A" -v b="$PAIRED_MEDIAN_B" 'BEGIN {
  ka = 1e12 / a; kb = 1e12 / b; d = ka / kb - 1; if (d < 0) d = -d
  printf "  ours median %.0f kbit/s, curl median %.0f kbit/s: %s within 10%% (%.1f%% apart)\n",
    ka, kb, (d <= 0.10 ? "agree" : "do NOT agree"), d * 100 }'
