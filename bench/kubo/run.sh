#!/usr/bin/env bash
# IPFS node benchmarks against the stand-in node program on the fixed ports
# 15001/18080/14001, held through the lock file the daemon tests take:
#   start to live, each side a whole process started afresh every run, the two
#   alternated: ours (kubo_bench start: take-over check, configuration, spawn,
#   wait for the API, bootstrap connect, then shut-down) against the node
#   program alone on the repository ours configured (exec, wait for its API to
#   answer /api/v0/id, then shut-down). Both start and stop the same node on
#   the same repository; the ratio is what our start adds to the node's own.
#   kubo_status with the API down and up: no outside counterpart, so absolute
#   figures only.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 kubo_bench qm_standins >/dev/null
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
work=$(mktemp -d)
node=""
cleanup() {
  [ -n "$node" ] && kill "$node" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"

# Other builds' daemon tests use the same ports: wait for their lock and hold
# it to the end. Children get the descriptor closed, so a node that outlived
# us could not keep the lock.
exec {ports_lock}<>/tmp/quillmarsh-daemon-ports.lock
echo "waiting for the daemon ports lock" >&2
flock "$ports_lock"

# A nap that forks nothing: a read that times out on a FIFO nobody writes.
mkfifo "$work/nap"
exec {nap}<>"$work/nap"
nap() { read -r -t "$1" -u "$nap" _ || true; }

# True when the node's API answers /api/v0/id; bash's own TCP, no process
# started, so the reference waits as little as possible.
api_answers() {
  local fd line
  { exec {fd}<>/dev/tcp/127.0.0.1/15001; } 2>/dev/null || return 1
  printf 'POST /api/v0/id HTTP/1.1\r\nHost: 127.0.0.1:15001\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' >&"$fd"
  read -r -t 2 line <&"$fd" || line=""
  exec {fd}>&-
  [[ "$line" == "HTTP/1."?" 200"* ]]
}

wait_api_down() {
  local i
  for ((i = 0; i < 600; i++)); do
    api_answers || return 0
    nap 0.05
  done
  echo "a node still answers on 127.0.0.1:15001" >&2
  return 1
}

repo="$work/Quillmarsh/.quillmarsh-ipfs"
ours() { "$build/bin/kubo_bench" start {ports_lock}>&- {nap}>&-; }
node_alone() {
  IPFS_PATH="$repo" "$build/bin/kubo" daemon --migrate=true --enable-gc=false >/dev/null 2>&1 {ports_lock}>&- {nap}>&- &
  node=$!
  local i
  for ((i = 0; i < 12000; i++)); do
    api_answers && break
    nap 0.005
  done
  curl -s -o /dev/null -X POST --max-time 3 http://127.0.0.1:15001/api/v0/shutdown
  wait "$node"
  node=""
  ((i < 12000))
}
ports_free() { wait_api_down; }

wait_api_down
echo "kubo status with the API down (bound: one 1500 ms probe), in one process"
"$build/bin/kubo_bench" status $((PAIRS + 1)) {ports_lock}>&- {nap}>&- > "$work/down"
solo_times kubo/status-api-down < "$work/down"

echo "start to live, whole processes (ours / the node program alone), fresh node each run"
paired_run --before ports_free kubo/start ours node_alone

wait_api_down
echo "kubo status with the API up (probe, id, peers, autonat), in one process"
"$build/bin/kubo_bench" status-up $((PAIRS + 1)) {ports_lock}>&- {nap}>&- > "$work/up"
solo_times kubo/status-api-up < "$work/up"
