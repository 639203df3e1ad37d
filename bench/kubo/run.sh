#!/usr/bin/env bash
# IPFS node benchmarks against the stand-in node program on the fixed ports
# (run nothing else on 15001/18080/14001 meanwhile):
#   kubo_status with the API down (bounded by one 1.5 s probe) and up;
#   kubo_start to live, against the stand-in's own time from exec to API answer.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
ninja -C "$build" kubo_bench qm_standins >/dev/null
runs=${RUNS:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"

# Wait (up to 5 min) for other runs to leave the node's ports.
for _ in $(seq 600); do
  curl -s -o /dev/null -X POST --max-time 0.4 http://127.0.0.1:15001/api/v0/id || break
  sleep 0.5
done

read -r down_best down_median < <("$build/bin/kubo_bench" status $((runs * 4)))
{ read -r start_best start_median; read -r up_best up_median; } < <("$build/bin/kubo_bench" start "$runs")

# The stand-in alone: exec of `kubo daemon` on the repository the program
# configured, until /api/v0/id answers; best of $runs.
repo="$work/Quillmarsh/.quillmarsh-ipfs"
ref_best=""
for _ in $(seq "$runs"); do
  t0=$(date +%s.%N)
  IPFS_PATH="$repo" "$build/bin/kubo" daemon --migrate=true --enable-gc=false >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  until curl -s -o /dev/null -X POST --max-time 1 http://127.0.0.1:15001/api/v0/id; do sleep 0.005; done
  t1=$(date +%s.%N)
  curl -s -o /dev/null -X POST --max-time 3 http://127.0.0.1:15001/api/v0/shutdown || true
  wait "$pid" 2>/dev/null || true
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) * 1000 }')
  if [ -z "$ref_best" ] || awk -v x="$t" -v y="$ref_best" 'BEGIN { exit !(x < y) }'; then ref_best=$t; fi
  while curl -s -o /dev/null -X POST --max-time 0.4 http://127.0.0.1:15001/api/v0/id; do sleep 0.05; done
done

echo "kubo_status, best / median (ms)"
printf "  API down (bound: one 1500 ms probe)   %9.3f / %9.3f\n" "$down_best" "$down_median"
printf "  API up (probe, id, peers, autonat)    %9.3f / %9.3f\n" "$up_best" "$up_median"
echo "kubo_start to live, fresh daemon each run, best / median (ms)"
printf "  ours (take-over, config, spawn, wait, bootstrap connect) %9.3f / %9.3f\n" "$start_best" "$start_median"
printf "  stand-in alone, exec to API answer (best)                %9.3f\n" "$ref_best"
awk -v o="$start_best" -v r="$ref_best" 'BEGIN { printf "  ratio ours / stand-in: %.2f\n", o / r }'
