#!/usr/bin/env bash
# Two instances of the program's command handler (build/bin/qm-invoke), each in
# a network namespace of its own with its own HOME and its own stand-in IPFS
# node on the fixed API port; both nodes share one network folder, through
# which their peer-to-peer forwards reach each other. Instance A hosts an album
# folder with two FLAC tones; instance B plays them to ALSA through the file
# plugin and checks what it played:
#   1. file 0 from the start: "finding", "connecting", "playing", "ended" on B,
#      A's "preview-host" at 1 active and back at 0, the tone in B's output;
#   2. the same file again: found through the kept peer, no new provider search;
#   3. the long file 1, stopped while it plays: B ends "stopped", A's stream ends.
# Needs root (network namespaces). Exits 0 when every check holds.
#   tools/preview-two-instances.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
tools=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qm-two-XXXXXX)
pids=()
boot_pid=
cleanup() {
  [ -n "$boot_pid" ] && kill "$boot_pid" 2>/dev/null || true
  # Closing an instance's input ends its script; it then stops its own node.
  for name in a b; do
    eval "fd=\${fd_$name:-}"
    [ -n "$fd" ] && eval "exec $fd>&-" || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ "${KEEP:-}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

if ! unshare -n true 2>/dev/null; then
  echo "network namespaces are not available here (needs root)" >&2
  exit 77
fi

hash=0x$(printf 'ab%.0s' $(seq 32))
mkdir -p "$work/net" "$work/a/lib" "$work/a/album" "$work/b/lib"
sox -n -r 44100 -c 2 "$work/a/album/1-tone.flac" synth 3 sine 440 vol 0.5
sox -n -r 44100 -c 2 "$work/a/album/2-long.flac" synth 60 sine 660 vol 0.5

cat >"$work/b/.asoundrc" <<ASOUND
pcm.qm_raw { type file; slave.pcm "null"; file "$work/b/out.raw"; format "raw" }
pcm.!default { type plug; slave { pcm "qm_raw"; format S16_LE; channels 2; rate 48000 } }
ASOUND

# A bootstrap node of the shared network, in a namespace of its own: both
# instances' nodes find a first peer there at once, as on the real network,
# instead of waiting out their wait for one.
mkdir -p "$work/boot"
IPFS_PATH=$work/boot/repo QM_STANDIN_NET=$work/net \
  unshare -n sh -c 'ip link set lo up && "$0" init >/dev/null && exec "$0" daemon' "$bin/kubo" \
  >"$work/boot/log" 2>&1 &
boot_pid=$!
for _ in $(seq 300); do
  compgen -G "$work/net/peers/*.json" >/dev/null && break
  sleep 0.1
done
IPFS_BOOTSTRAP_ADDRS=$(python3 -c 'import glob, json, sys
r = json.load(open(glob.glob(sys.argv[1] + "/peers/*.json")[0]))
print(r["Addresses"][0] + "/p2p/" + r["ID"])' "$work/net") || {
  echo "the bootstrap node did not start:" >&2
  cat "$work/boot/log" >&2
  exit 1
}
export IPFS_BOOTSTRAP_ADDRS

# start NAME: the instance reads script lines from its fifo, answers to out,
# events to err.
start() {
  local name=$1 dir=$work/$1
  mkfifo "$dir/in"
  HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache \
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
# answers NAME N: waits until the instance printed N answer lines, each ok.
answers() {
  for _ in $(seq 900); do
    [ "$(wc -l <"$work/$1/out")" -ge "$2" ] && break
    sleep 0.1
  done
  if [ "$(wc -l <"$work/$1/out")" -lt "$2" ] || grep -qv '^{"ok":' "$work/$1/out"; then
    echo "instance $1: expected $2 good answers" >&2
    cat "$work/$1/out" >&2
    tail -n 40 "$work/$1/err" >&2
    exit 1
  fi
}
findprovs() { grep -c '"path": *"/api/v0/routing/findprovs"' "$work/b/journal" || true; }
wait_line() { # EVENT SESSION STATE [TIMEOUT_MS]
  printf '{"wait":"%s","match":{"session":%s,"state":"%s"},"timeoutMs":%s}' "$1" "$2" "$3" "${4:-30000}"
}

start a
send a '{"cmd":"set_library_root","args":{"path":"'"$work/a/lib"'"}}' \
  '{"cmd":"kubo_start"}' \
  '{"cmd":"preview_map_record","args":{"contentHash":"'"$hash"'","dir":"'"$work/a/album"'"}}' \
  '{"cmd":"preview_hosting_set","args":{"enabled":true}}' \
  '{"cmd":"preview_offers_reconcile","args":{"published":["'"$hash"'"],"reachability":"reachable"}}'
answers a 5
grep -q '"added":1' "$work/a/out" || { echo "A offered nothing: $(tail -n1 "$work/a/out")" >&2; exit 1; }
send a '{"wait":"preview-host","match":{"active":1},"timeoutMs":60000}' \
  '{"wait":"preview-host","match":{"active":0},"timeoutMs":60000}'

start b
send b '{"cmd":"set_library_root","args":{"path":"'"$work/b/lib"'"}}' \
  '{"cmd":"kubo_start"}' \
  '{"cmd":"preview_play","args":{"contentHash":"'"$hash"'","file":0,"startMs":0}}' \
  "$(wait_line preview-listen 1 finding)" "$(wait_line preview-listen 1 connecting)" \
  "$(wait_line preview-listen 1 playing)" "$(wait_line preview-listen 1 ended 60000)"
answers b 7
answers a 7
cp "$work/b/out.raw" "$work/b/first.raw"
echo "first play: $(sed -n 7p "$work/b/out" | cut -c1-160)"
"$tools/preview-tone-check.py" "$work/b/first.raw" 440 3.0
searches=$(findprovs)

# The same file again: the kept peer, no new search.
send b '{"cmd":"preview_play","args":{"contentHash":"'"$hash"'","file":0,"startMs":0}}' \
  "$(wait_line preview-listen 2 playing)" "$(wait_line preview-listen 2 ended 60000)"
answers b 10
if [ "$(findprovs)" != "$searches" ]; then
  echo "the second play searched again ($searches, then $(findprovs) searches)" >&2
  exit 1
fi

# A served the second play too.
send a '{"wait":"preview-host","match":{"active":1},"timeoutMs":60000}' \
  '{"wait":"preview-host","match":{"active":0},"timeoutMs":60000}'
answers a 9

# The long file, stopped while it plays: B says "stopped", and A's stream ends
# within seconds although the file runs for a minute.
send a '{"wait":"preview-host","match":{"active":1},"timeoutMs":60000}' \
  '{"wait":"preview-host","match":{"active":0},"timeoutMs":10000}'
send b '{"cmd":"preview_play","args":{"contentHash":"'"$hash"'","file":1,"startMs":0}}' \
  "$(wait_line preview-listen 3 playing)" '{"cmd":"preview_stop"}' "$(wait_line preview-listen 3 stopped 10000)"
answers b 14
answers a 11
echo "stop: $(sed -n 14p "$work/b/out" | cut -c1-160)"
echo "two instances: every check held"
