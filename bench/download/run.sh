#!/usr/bin/env bash
# Download + decrypt of an encrypted file from a loopback server, each side a
# whole process started afresh for every run, the two alternated:
#   ours: download_bench fetch (save_url: stream, AES-256-CTR, write, fsync,
#         rename)
#   curl -s URL | openssl enc -d -aes-256-ctr > FILE; sync FILE
# Both fetch the same bytes from the same server and leave the same plain file
# flushed to disk; every output is compared with the plain text. Also prints
# our peak RSS.
# usage: run.sh BUILD_DIR      (SIZE_MIB=1024 by default; PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/download_bench"
ninja -C "$build" -j3 download_bench >/dev/null || { echo "build of download_bench failed" >&2; exit 1; }
for tool in curl openssl; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

key=1f2e3d4c5b6a79880123456789abcdef0f1e2d3c4b5a69788796a5b4c3d2e1f0
info="CD1/01 Track.flac"
info_hex=$(printf '%s' "$info" | od -An -tx1 | tr -d ' \n')
file_key=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:$key -kdfopt hexsalt:$(printf '0%.0s' $(seq 64)) \
  -kdfopt hexinfo:$info_hex HKDF | tr -d ':\n' | tr 'A-F' 'a-f')
iv=00000000000000000000000000000000

head -c $((size_mib * 1048576)) /dev/urandom > "$work/plain.bin"
openssl enc -aes-256-ctr -K "$file_key" -iv $iv -nosalt -in "$work/plain.bin" -out "$work/cipher.bin"
bytes=$(stat -c %s "$work/plain.bin")

"$bench" serve "$work/cipher.bin" > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/ipfs/bafybench/01.flac"

ours() { "$bench" fetch "$url" "$work/ours" "$key" "$bytes" > "$work/ours.out"; }
curl_openssl() {
  curl -s "$url" | openssl enc -d -aes-256-ctr -K "$file_key" -iv $iv -nosalt > "$work/ref.bin" && sync "$work/ref.bin"
}
clear_outputs() { rm -rf "$work/ours" "$work/ref.bin" && mkdir -p "$work/ours"; }
peak=0
check_output() {
  if [ "$1" = a ]; then
    cmp -s "$work/plain.bin" "$work/ours/Album/CD1/01 Track.flac" || { echo "our output differs" >&2; return 1; }
    local rss
    read -r _ rss < "$work/ours.out"
    if ((rss > peak)); then peak=$rss; fi
  else
    cmp -s "$work/plain.bin" "$work/ref.bin" || { echo "reference output differs" >&2; return 1; }
  fi
}

echo "download + decrypt of $size_mib MiB from loopback, whole processes (ours / curl | openssl)"
paired_run --before clear_outputs --after check_output "download/${size_mib}MiB" ours curl_openssl
echo "  peak RSS of ours: $((peak / 1024)) MiB ($peak KiB)"
