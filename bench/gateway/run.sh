#!/usr/bin/env bash
# The byte-list JSON of a gateway_http_post answer of SIZE_MIB MiB (50 by
# default), each side a whole process: ours (GatewayHttpPostResult to JSON
# text) against Node's JSON.stringify(Array.from(buffer)) of the same size.
# Also prints our peak RSS.
# usage: run.sh BUILD_DIR      (SIZE_MIB=50 by default; PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 gateway_bench >/dev/null || { echo "build of gateway_bench failed" >&2; exit 1; }
command -v node >/dev/null || { echo "node is needed" >&2; exit 1; }
size_mib=${SIZE_MIB:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ours() { "$build/bin/gateway_bench" encode "$size_mib" > "$work/ours.out"; }
node_side() {
  node -e '
const crypto = require("crypto");
const buffer = crypto.randomBytes(Number(process.argv[1]) * 1048576);
const text = JSON.stringify({status: 200, contentType: "application/octet-stream", body: Array.from(buffer)});
if (text.length < buffer.length) process.exit(1);
' "$size_mib"
}
peak=0
note_peak() {
  [ "$1" = a ] || return 0
  local rss
  read -r _ rss _ < "$work/ours.out"
  if ((rss > peak)); then peak=$rss; fi
}
echo "gateway_http_post answer of $size_mib MiB as a JSON byte list (ours / Node)"
paired_run --after note_peak "gateway/bytes-${size_mib}MiB" ours node_side
echo "  peak RSS of ours: $((peak / 1024)) MiB ($peak KiB)"
