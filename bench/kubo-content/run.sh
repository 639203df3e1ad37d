#!/usr/bin/env bash
# The node's content commands against plain tools, medians of RUNS runs (time
# and peak memory of the process, from /usr/bin/time):
#   1. gateway CAR import of CAR_MIB MiB (default 1024) from a loopback stand-in
#      gateway into another stand-in node, pinned, named and verified; against
#      `curl -o` of the same CAR then `curl -F` of it to the same API.
#   2. a repository tree of MOVE_MIB MiB (default 256) moved from /tmp to
#      /dev/shm (copy and removal); against `cp -a` then `rm -rf`.
#   3. kubo_http_post with a POST_MB MB answer (default 200) from the stand-in
#      on 127.0.0.1:15001 (holds the daemon ports lock); against `curl`.
# PARTS (default "car move post") picks the parts to run.
# The paired-run helper bench/lib/paired.sh is not in this tree: plain medians.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
ninja -C "$build" content_bench qm_standins >/dev/null
runs=${RUNS:-3}
car_mib=${CAR_MIB:-1024}
move_mib=${MOVE_MIB:-256}
post_mb=${POST_MB:-200}
parts=" ${PARTS:-car move post} "
kubo="$build/bin/kubo"
bench="$build/bin/content_bench"
work=$(mktemp -d)
shm=$(mktemp -d /dev/shm/qm-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
export http_proxy="" https_proxy="" HTTP_PROXY="" HTTPS_PROXY=""

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# new_node REPO API_PORT: a stand-in repository on its own ports; prints the gateway port.
new_node() {
  IPFS_PATH="$1" "$kubo" init >/dev/null
  local gw
  gw=$(free_port)
  /usr/bin/python3 - "$1/config" "$2" "$gw" "$(free_port)" <<'PY'
import json, sys
path, api, gw, swarm = sys.argv[1:]
cfg = json.load(open(path))
cfg["Addresses"].update(API="/ip4/127.0.0.1/tcp/" + api, Gateway="/ip4/127.0.0.1/tcp/" + gw,
                        Swarm=["/ip4/127.0.0.1/tcp/" + swarm])
json.dump(cfg, open(path, "w"))
PY
  echo "$gw"
}
start_node() {  # REPO API_PORT
  IPFS_PATH="$1" "$kubo" daemon >/dev/null 2>&1 &
  pids+=($!)
  until curl -s -o /dev/null -X POST --max-time 1 "http://127.0.0.1:$2/api/v0/id"; do sleep 0.05; done
}
# timed OUT_VAR CMD...: "seconds peak_KiB" of the command into OUT_VAR.
timed() {
  local var=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    echo "failed: $* $(cat "$work/out" "$work/err")" >&2
    exit 1
  }
  printf -v "$var" '%s' "$(tail -1 "$work/time")"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
report() {  # LABEL OURS_FILE REF_FILE (lines "seconds peak_KiB")
  local ot om rt rm
  ot=$(cut -d' ' -f1 "$2" | median)
  om=$(cut -d' ' -f2 "$2" | median)
  rt=$(cut -d' ' -f1 "$3" | median)
  rm=$(cut -d' ' -f2 "$3" | median)
  printf "%s\n  ours      %8.2f s  %8.1f MiB peak\n  reference %8.2f s  %8.1f MiB peak\n" "$1" "$ot" \
    "$(awk -v k="$om" 'BEGIN { print k / 1024 }')" "$rt" "$(awk -v k="$rm" 'BEGIN { print k / 1024 }')"
  awk -v o="$ot" -v r="$rt" 'BEGIN { if (r > 0) printf "  time ratio ours / reference: %.2f\n", o / r }'
}

# 1. CAR import.
if [[ $parts == *" car "* ]]; then
src_api=$(free_port)
src_gw=$(new_node "$work/src" "$src_api")
sink_api=$(free_port)
new_node "$work/sink" "$sink_api" >/dev/null
start_node "$work/src" "$src_api"
start_node "$work/sink" "$sink_api"
mkdir -p "$work/release"
head -c $((car_mib * 1024 * 1024)) /dev/urandom >"$work/release/big.bin"
cid=$("$kubo" --api "/ip4/127.0.0.1/tcp/$src_api" add --cid-version=1 -Q -r "$work/release")
rm -rf "$work/release"
sink="http://127.0.0.1:$sink_api/api/v0"
gw="http://127.0.0.1:$src_gw/ipfs/$cid"
: >"$work/car.ours"
: >"$work/car.ref"
for _ in $(seq "$runs"); do
  curl -s -o /dev/null -X POST "$sink/pin/rm?arg=$cid"
  timed t "$bench" car "$gw" "$cid" "http://127.0.0.1:$sink_api"
  echo "$t" >>"$work/car.ours"
  curl -s -o /dev/null -X POST "$sink/pin/rm?arg=$cid"
  timed a curl -s -o "$work/ref.car" "$gw?format=car&dag-scope=all"
  timed b curl -s -o /dev/null -X POST -F "file=@$work/ref.car;type=application/vnd.ipld.car" \
    "$sink/dag/import?pin-roots=true"
  rm -f "$work/ref.car"
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%.2f %d\n", x[1] + y[1], (x[2] > y[2] ? x[2] : y[2]) }' >>"$work/car.ref"
done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()
rm -rf "$work/src" "$work/sink"
report "gateway CAR import of $car_mib MiB (ours also names and verifies the pin)" "$work/car.ours" "$work/car.ref"
fi

# 2. Repository move across file systems.
if [[ $parts == *" move "* ]]; then
tree="$work/tree"
per_file_kib=$((move_mib * 1024 / 2048))
for d in $(seq 64); do
  mkdir -p "$tree/blocks/$d"
  for f in $(seq 32); do head -c $((per_file_kib * 1024)) /dev/urandom >"$tree/blocks/$d/$f.data"; done
done
: >"$work/move.ours"
: >"$work/move.ref"
for i in $(seq "$runs"); do
  cp -a "$tree" "$work/m$i"
  timed t "$bench" move "$work/m$i" "$shm/o$i"
  echo "$t" >>"$work/move.ours"
  cp -a "$tree" "$work/r$i"
  timed t bash -c 'cp -a "$1" "$2" && rm -rf "$1"' _ "$work/r$i" "$shm/c$i"
  echo "$t" >>"$work/move.ref"
  rm -rf "$shm/o$i" "$shm/c$i"
done
rm -rf "$tree"
report "repository move of $move_mib MiB, /tmp to /dev/shm" "$work/move.ours" "$work/move.ref"
fi

# 3. kubo_http_post with a large answer, on the node's fixed API port.
if [[ $parts == *" post "* ]]; then
exec 9>/tmp/quillmarsh-daemon-ports.lock
flock 9
new_node "$work/post" 15001 >/dev/null
start_node "$work/post" 15001
mkdir -p "$work/answer"
head -c $((post_mb * 1000 * 1000)) /dev/urandom >"$work/answer/big.bin"
pcid=$("$kubo" --api /ip4/127.0.0.1/tcp/15001 add --cid-version=1 -Q "$work/answer/big.bin")
url="http://127.0.0.1:15001/api/v0/cat?arg=$pcid"
: >"$work/post.ours"
: >"$work/post.ref"
for _ in $(seq "$runs"); do
  timed t "$bench" post "$url"
  echo "$t" >>"$work/post.ours"
  timed t curl -s -o /dev/null -X POST "$url"
  echo "$t" >>"$work/post.ref"
done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()
flock -u 9
report "kubo_http_post of a $post_mb MB answer (ours keeps it whole, as the page gets it)" "$work/post.ours" "$work/post.ref"
fi
