#!/usr/bin/env bash
# The node's content commands against plain tools, each side a whole process
# started afresh for every run, the two alternated (lib/paired.sh); outputs
# are checked after each run, outside the timing:
#   1. gateway CAR import of CAR_MIB MiB (default 128) from a loopback stand-in
#      gateway into another stand-in node, pinned, named and verified; against
#      `curl -o` of the same CAR then `curl -F` of it to the same API. Both
#      start with the root unpinned in the receiving node.
#   2. a repository tree of MOVE_MIB MiB (default 128) moved from /tmp to
#      /dev/shm (copy and removal); against `cp -a` then `rm -rf`. Both move a
#      fresh copy of the same tree.
#   3. kubo_http_post with a POST_MB MB answer (default 128) from the stand-in
#      on 127.0.0.1:15001 (holds the daemon ports lock), the whole command as
#      the page gets it: qm-invoke runs the real handler and writes the answer
#      (status, content type, the body as a list of byte values) to a file;
#      against `curl` writing the body to a file. Then peak memory against
#      body size: one untimed run of each side for every size of POST_SIZES
#      (MB, default "1 8 32 128"), with the peak as a multiple of the body.
# Peak memory of each side comes from one more, untimed, run with every
# process of the side under /usr/bin/time.
# PARTS (default "car move post") picks the parts to run.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 content_bench qm_standins qm-invoke >/dev/null
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
car_mib=${CAR_MIB:-128}
move_mib=${MOVE_MIB:-128}
post_mb=${POST_MB:-128}
post_sizes=${POST_SIZES:-1 8 32 128}
parts=" ${PARTS:-car move post} "
kubo="$build/bin/kubo"
bench="$build/bin/content_bench"
invoke="$build/bin/qm-invoke"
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
stop_nodes() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

# Empty while timed; the memory run puts /usr/bin/time in front of every
# process a side starts (appending one peak in KiB a process).
mem=()
# peak_mib SIDE_FN a|b BEFORE AFTER: one untimed run of the side between its
# hooks; prints the largest peak RSS of its processes in MiB.
peak_mib() {
  local rc=0
  rm -f "$work/rss"
  "$3" "$2" || return 1
  mem=(/usr/bin/time -a -o "$work/rss" -f %M)
  "$1" || rc=$?
  mem=()
  ((rc == 0)) || { echo "$1 failed (status $rc)" >&2; return 1; }
  "$4" "$2" || return 1
  sort -n "$work/rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}
peaks() {  # A_FN B_FN BEFORE AFTER
  local pa pb
  pa=$(peak_mib "$1" a "$3" "$4") && pb=$(peak_mib "$2" b "$3" "$4") || return 1
  echo "  peak RSS (one untimed run each): $1 $pa MiB, $2 $pb MiB"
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
car_ours() { "${mem[@]}" "$bench" car "$gw" "$cid" "http://127.0.0.1:$sink_api" >"$work/car.out"; }
curl_o_curl_F() {
  "${mem[@]}" curl -s -f -o "$work/ref.car" "$gw?format=car&dag-scope=all" &&
    "${mem[@]}" curl -s -f -o "$work/import.out" -X POST -F "file=@$work/ref.car;type=application/vnd.ipld.car" \
      "$sink/dag/import?pin-roots=true"
}
# The root unpinned (an error the first time: nothing to unpin yet).
car_before() {
  rm -f "$work/ref.car" "$work/car.out" "$work/import.out"
  curl -s -o /dev/null -X POST "$sink/pin/rm?arg=$cid"
}
car_after() {
  if [ "$1" = a ]; then
    grep -q ' bytes$' "$work/car.out" || { echo "our import: $(cat "$work/car.out")" >&2; return 1; }
  else
    grep -q "\"$cid\"" "$work/import.out" && ! grep -q '"PinErrorMsg": *"[^"]' "$work/import.out" ||
      { echo "reference import: $(cat "$work/import.out")" >&2; return 1; }
  fi
  curl -s -f -o /dev/null -X POST "$sink/pin/ls?arg=$cid&type=recursive" || { echo "$cid is not pinned after side $1" >&2; return 1; }
}
echo "gateway CAR import of $car_mib MiB (ours also names and verifies the pin; ours / curl -o; curl -F)"
paired_run --before car_before --after car_after "kubo-content/car-import-${car_mib}MiB" car_ours curl_o_curl_F
peaks car_ours curl_o_curl_F car_before car_after
stop_nodes
rm -rf "$work/src" "$work/sink" "$work/ref.car"
fi

# 2. Repository move across file systems.
if [[ $parts == *" move "* ]]; then
tree="$work/tree"
per_file_kib=$((move_mib * 1024 / 2048))
for d in $(seq 64); do
  mkdir -p "$tree/blocks/$d"
  for f in $(seq 32); do head -c $((per_file_kib * 1024)) /dev/urandom >"$tree/blocks/$d/$f.data"; done
done
move_ours() { "${mem[@]}" "$bench" move "$work/from.a" "$shm/to.a" >/dev/null; }
cp_a_rm_rf() { "${mem[@]}" cp -a "$work/from.b" "$shm/to.b" && "${mem[@]}" rm -rf "$work/from.b"; }
move_before() { rm -rf "$work/from.$1" "$shm/to.$1" && cp -a "$tree" "$work/from.$1"; }
move_after() {
  [ ! -e "$work/from.$1" ] || { echo "side $1 left its source" >&2; return 1; }
  diff -r -q "$tree" "$shm/to.$1" >&2 || { echo "side $1 moved a different tree" >&2; return 1; }
  rm -rf "$shm/to.$1"
}
echo "repository move of $move_mib MiB, /tmp to /dev/shm (ours / cp -a; rm -rf)"
paired_run --before move_before --after move_after "kubo-content/move-${move_mib}MiB" move_ours cp_a_rm_rf
peaks move_ours cp_a_rm_rf move_before move_after
rm -rf "$tree"
fi

# 3. kubo_http_post with a large answer, on the node's fixed API port.
if [[ $parts == *" post "* ]]; then
exec 9>/tmp/quillmarsh-daemon-ports.lock
flock 9
new_node "$work/post" 15001 >/dev/null
start_node "$work/post" 15001
# add_answer MB: a file of MB million random bytes in the node; prints its cat URL.
add_answer() {
  mkdir -p "$work/answer"
  head -c $(($1 * 1000 * 1000)) /dev/urandom >"$work/answer/big.bin"
  local cid
  cid=$("$kubo" --api /ip4/127.0.0.1/tcp/15001 add --cid-version=1 -Q "$work/answer/big.bin")
  rm -rf "$work/answer"
  echo "http://127.0.0.1:15001/api/v0/cat?arg=$cid"
}
# The harness's folders in the work folder, not the user's.
invoke_env=(env HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config")
post_ours() {
  "${invoke_env[@]}" "${mem[@]}" "$invoke" kubo_http_post "{\"url\":\"$url\"}" >"$work/post.out"
}
curl_post() { "${mem[@]}" curl -s -f -o "$work/post.out" -X POST "$url"; }
post_before() { rm -f "$work/post.out"; }
# Ours: one JSON answer whose body list has one number a byte (the two other
# commas separate the three keys); curl: the body itself.
post_after() {
  local want=$((size_mb * 1000 * 1000)) got
  if [ "$1" = a ]; then
    head -c 14 "$work/post.out" | grep -q '^{"status":200,' &&
      [ "$(tail -c 3 "$work/post.out" | od -An -c | tr -d ' ')" = ']}\n' ] ||
      { echo "our answer: $(head -c 200 "$work/post.out")" >&2; return 1; }
    got=$(($(tr -cd , <"$work/post.out" | wc -c) - 1))
  else
    got=$(stat -c %s "$work/post.out")
  fi
  [ "$got" = "$want" ] || { echo "side $1 got $got bytes, not $want" >&2; return 1; }
}
size_mb=$post_mb
url=$(add_answer "$post_mb")
echo "kubo_http_post of a $post_mb MB answer, the whole answer as the page gets it (qm-invoke / curl)"
paired_run --before post_before --after post_after "kubo-content/post-${post_mb}MB" post_ours curl_post
peaks post_ours curl_post post_before post_after
echo "kubo_http_post peak RSS against body size (one untimed run each; qm-invoke / curl)"
for size_mb in $post_sizes; do
  url=$(add_answer "$size_mb")
  pa=$(peak_mib post_ours a post_before post_after) && pb=$(peak_mib curl_post b post_before post_after) || exit 1
  awk -v mb="$size_mb" -v a="$pa" -v b="$pb" 'BEGIN {
    body = mb * 1000 * 1000 / 1048576
    printf "  PEAK kubo-content/post-%sMB: qm-invoke %.1f MiB (%.1f x body), curl %.1f MiB, body %.1f MiB\n", mb, a, a / body, b, body
  }'
done
stop_nodes
flock -u 9
fi
