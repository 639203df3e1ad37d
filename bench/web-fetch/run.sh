#!/usr/bin/env bash
# Local commands while a burst of web fetches sets up its TLS: one qm-invoke
# gets BURST (default 100) web_http_get calls of a host that accepts
# connections and never answers, then ROUNDS (default 5) rounds of
# get_library_root and wallet_status, timed; against the same calls refused by
# the URL rule before any connection (the same work for the harness and the
# dispatch, no TLS). Both alternated in the one process (lib/paired.sh); the
# figure is the commands' summed time. Then the program's CPU time per fetch
# on each side. Runs in a network namespace of its own (root, unshare -n)
# where a public address is local. Fewer cores make the burst weigh more:
# `taskset -c 0,1 run.sh BUILD_DIR` runs it all on two.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/paired.sh"
_paired_check_count
burst=${BURST:-100}
rounds=${ROUNDS:-5}
# Any public address: the URL rule refuses private ones, and nothing leaves the namespace.
addr=100.63.0.1

if [ -z "${QM_WEB_FETCH_NETNS:-}" ]; then
  ninja -C "$build" -j3 qm-invoke >/dev/null
  command -v unshare >/dev/null && command -v ip >/dev/null || { echo "unshare and ip are needed" >&2; exit 1; }
  exec unshare -n env QM_WEB_FETCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ip addr add "$addr/32" dev lo

out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/bin/python3 "$here/burst.py" "$build/bin/qm-invoke" "$addr" "$burst" "$rounds" "$PAIRS" >"$out"

echo "$((rounds * 2)) local commands after $burst web fetches (of a host that never answers / refused before connecting)"
awk '$1 == "pair" { print $2, $3 }' "$out" | paired_times "web-fetch/commands-after-burst-$burst" silent-host refused
# The warm-up pair's first fetches pay for the one-time loads; left out here too.
awk '$1 == "cpu" && NR > 2 { print $2 }' "$out" | sort -g |
  awk '{ v[NR] = $1 } END { printf "  CPU per fetch: median %.1f ms of a silent-host burst,", v[int((NR + 1) / 2)] }'
awk '$1 == "cpu" && NR > 2 { print $3 }' "$out" | sort -g |
  awk '{ v[NR] = $1 } END { printf " %.1f ms of a refused one\n", v[int((NR + 1) / 2)] }'
