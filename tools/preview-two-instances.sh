#!/usr/bin/env bash
# Sketch, not yet run: it needs the hosting commands (preview_map_record,
# preview_hosting_set, preview_offers_reconcile) and the stand-in network.
#
# Two instances of the program's command handler, each in a network namespace
# of its own with its own HOME and its own stand-in IPFS node on the fixed API
# port, both nodes sharing one network folder. Instance A hosts a folder with a
# short FLAC tone; instance B plays it to ALSA through the file plugin.
#   tools/preview-two-instances.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/qm-two-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

hash=0x$(printf 'ab%.0s' $(seq 32))
mkdir -p "$work/net" "$work/a/lib" "$work/a/album" "$work/b/lib"
sox -n -r 44100 -c 2 "$work/a/album/tone.flac" synth 3 sine 440 vol 0.5

cat >"$work/b/.asoundrc" <<EOF
pcm.qm_raw { type file; slave.pcm "null"; file "$work/b/out.raw"; format "raw" }
pcm.!default { type plug; slave { pcm "qm_raw"; format S16_LE; channels 2; rate 48000 } }
EOF

# start NAME: the instance reads script lines from its fifo, answers to out,
# events to err.
start() {
  local name=$1 dir=$work/$1
  mkfifo "$dir/in"
  HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config \
    QM_STANDIN_NET=$work/net QM_STANDIN_KUBO_JOURNAL=$dir/journal \
    unshare -n sh -c 'ip link set lo up && exec "$0" --script' "$bin/qm-invoke" \
    <"$dir/in" >"$dir/out" 2>"$dir/err" &
  pids+=($!)
  exec {fd}>"$dir/in"
  eval "fd_$name=$fd"
}
# send NAME LINE...
send() {
  local name=$1 fd
  shift
  eval "fd=\$fd_$name"
  for line in "$@"; do printf '%s\n' "$line" >&"$fd"; done
}
# answers NAME N: waits until the instance printed N answer lines.
answers() {
  for _ in $(seq 600); do
    [ "$(wc -l <"$work/$1/out")" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "instance $1: no answer $2" >&2
  cat "$work/$1/out" "$work/$1/err" >&2
  return 1
}

start a
send a '{"cmd":"set_library_root","args":{"path":"'"$work/a/lib"'"}}' \
  '{"cmd":"kubo_start"}' \
  '{"cmd":"preview_map_record","args":{"contentHash":"'"$hash"'","dir":"'"$work/a/album"'"}}' \
  '{"cmd":"preview_hosting_set","args":{"enabled":true}}' \
  '{"cmd":"preview_offers_reconcile","args":{"published":["'"$hash"'"],"reachability":"reachable"}}'
answers a 5
send a '{"wait":"preview-host","match":{"active":1},"timeoutMs":60000}' \
  '{"wait":"preview-host","match":{"active":0},"timeoutMs":60000}'

start b
send b '{"cmd":"set_library_root","args":{"path":"'"$work/b/lib"'"}}' \
  '{"cmd":"kubo_start"}' \
  '{"cmd":"preview_play","args":{"contentHash":"'"$hash"'","file":0,"startMs":0}}' \
  '{"wait":"preview-listen","match":{"session":1,"state":"finding"},"timeoutMs":30000}' \
  '{"wait":"preview-listen","match":{"session":1,"state":"connecting"},"timeoutMs":30000}' \
  '{"wait":"preview-listen","match":{"session":1,"state":"playing"},"timeoutMs":30000}' \
  '{"wait":"preview-listen","match":{"session":1,"state":"ended"},"timeoutMs":30000}'
answers b 7
answers a 7

fail=0
for n in 4 5 6 7; do
  if ! sed -n "${n}p" "$work/b/out" | grep -q '^{"ok":'; then
    echo "B line $n: $(sed -n "${n}p" "$work/b/out")" >&2
    fail=1
  fi
done
for n in 6 7; do
  if ! sed -n "${n}p" "$work/a/out" | grep -q '^{"ok":'; then
    echo "A line $n: $(sed -n "${n}p" "$work/a/out")" >&2
    fail=1
  fi
done

# The tone: its frequency within 1 %, its length within 100 ms of the file's.
stat=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/b/out.raw" -n trim 0.2 -0.2 stat 2>&1 || true)
freq=$(printf '%s\n' "$stat" | awk -F: '/Rough   frequency/ {gsub(/ /, "", $2); print $2}')
# The device is fed silence while it waits for samples: measure the tone alone.
len=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/b/out.raw" -n \
  silence 1 0.005 1% reverse silence 1 0.005 1% reverse stat 2>&1 | awk -F: '/Length/ {gsub(/ /, "", $2); print $2}')
echo "frequency $freq Hz, length $len s"
awk -v f="${freq:-0}" 'BEGIN { exit !(f > 435.6 && f < 444.4) }' || fail=1
awk -v l="${len:-0}" 'BEGIN { exit !(l > 2.9 && l < 3.1) }' || fail=1
exit $fail
