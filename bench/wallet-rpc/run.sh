#!/usr/bin/env bash
# A JSON-RPC reply read by the wallet's provider, the whole command as the page
# gets it: qm-invoke runs wallet_configure and then wallet_provider_request
# (eth_getLogs) against a loopback endpoint that answers a file of log objects,
# and writes the answer; against `curl` piped into Python's json (parse the
# reply, write its result). Both alternated (lib/paired.sh) on a reply of
# REPLY_KIB KiB (default 3584, under the reply cap). Then peak memory against
# reply size: one untimed run of each side for every size of REPLY_SIZES (KiB,
# default "256 1024 3584 8192 65536"; the last two are over the cap, which ours
# refuses while reading) and for 3.5 MiB and 8 MB of "[" (the latter took
# hundreds of MiB before the cap); every process of a side under /usr/bin/time.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/paired.sh"
ninja -C "$build" -j3 qm-invoke >/dev/null
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
reply_kib=${REPLY_KIB:-3584}
reply_sizes=${REPLY_SIZES:-256 1024 3584 8192 65536}
invoke="$build/bin/qm-invoke"
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export http_proxy="" https_proxy="" HTTP_PROXY="" HTTPS_PROXY=""

mkdir -p "$work/replies" "$work/home"
/usr/bin/python3 "$here/reply_server.py" "$work/replies" >"$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")

# Empty while timed; the memory run puts /usr/bin/time in front of every process.
mem=()
reply=""  # the reply file's name, set before each side runs
ours() {
  printf '%s\n%s\n' \
    "{\"cmd\":\"wallet_configure\",\"args\":{\"chainId\":421614,\"rpcUrls\":[\"http://127.0.0.1:$port/$reply\"]}}" \
    '{"cmd":"wallet_provider_request","args":{"method":"eth_getLogs","params":[{}]}}' |
    env HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
      "${mem[@]}" "$invoke" --script >"$work/out"
}
curl_python() {
  "${mem[@]}" curl -s -f -H 'Content-Type: application/json' \
    -d '{"id":1,"jsonrpc":"2.0","method":"eth_getLogs","params":[{}]}' "http://127.0.0.1:$port/$reply" |
    "${mem[@]}" /usr/bin/python3 -c 'import json, sys
r = json.load(sys.stdin)
sys.stdout.write(json.dumps(r["result"], separators=(",", ":")))' >"$work/out" 2>"$work/ref.err"
}
clear_out() { rm -f "$work/out"; }
# Under the cap ours answers the logs; over it, the endpoint's fault.
check_out() {
  if [ "$1" = a ]; then
    local answer
    answer=$(sed -n 2p "$work/out" | head -c 40)
    if [ "$expect" = logs ]; then
      [[ $answer == '{"ok":[{"address":'* ]] || { echo "ours answered: $answer" >&2; return 1; }
    else
      [[ $answer == '{"err":'* ]] || { echo "ours answered: $answer" >&2; return 1; }
    fi
  elif [ "$expect" = logs ]; then
    [ "$(head -c 12 "$work/out")" = '[{"address":' ] || { echo "reference wrote: $(head -c 40 "$work/out")" >&2; return 1; }
  fi
}
# peak_mib SIDE a|b: one untimed run; the largest peak RSS of its processes, in MiB.
peak_mib() {
  local rc=0
  rm -f "$work/rss"
  clear_out
  mem=(/usr/bin/time -a -o "$work/rss" -f %M)
  "$1" || rc=$?
  mem=()
  if [ "$1" = ours ]; then check_out a || return 1; fi
  # The reference fails on a reply that is not JSON; its peak still counts.
  ((rc == 0)) || [ "$1" = curl_python ] || { echo "$1 failed (status $rc)" >&2; return 1; }
  sort -n "$work/rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}

/usr/bin/python3 "$here/make_reply.py" logs "$reply_kib" "$work/replies/timed"
reply=timed expect=logs
echo "JSON-RPC reply of $reply_kib KiB, eth_getLogs through the provider (qm-invoke / curl | python3 json)"
paired_run --before 'clear_out' --after check_out "wallet-rpc/reply-${reply_kib}KiB" ours curl_python

echo "JSON-RPC reply peak RSS against reply size (one untimed run each; qm-invoke / curl | python3 json)"
peak_line() {  # LABEL KIB
  local pa pb
  pa=$(peak_mib ours) && pb=$(peak_mib curl_python) || exit 1
  awk -v l="$1" -v kib="$2" -v a="$pa" -v b="$pb" 'BEGIN {
    printf "  PEAK wallet-rpc/%s: qm-invoke %.1f MiB, curl | python3 %.1f MiB, reply %.1f MiB\n", l, a, b, kib / 1024
  }'
}
for kib in $reply_sizes; do
  /usr/bin/python3 "$here/make_reply.py" logs "$kib" "$work/replies/r$kib"
  reply="r$kib"
  if ((kib * 1024 <= 4 * 1024 * 1024 - 64)); then expect=logs; else expect=refused; fi
  peak_line "reply-${kib}KiB" "$kib"
done
# Nesting refused at the depth bound (under the cap) and at the cap.
for kib in 3584 7813; do
  /usr/bin/python3 "$here/make_reply.py" open "$kib" "$work/replies/open$kib"
  reply="open$kib" expect=refused
  peak_line "open-brackets-${kib}KiB" "$kib"
done
