#!/usr/bin/env bash
# Download + decrypt of a 1 GiB encrypted file from a loopback server: ours
# (save_url_to_file's body: stream, AES-256-CTR, write, fsync, rename) against
# `curl -s URL | openssl enc -d -aes-256-ctr ... > FILE; sync FILE` in the same
# run, best of RUNS each. Prints the time ratio and our peak RSS.
# usage: run.sh BUILD_DIR      (SIZE_MIB=1024 RUNS=3 by default)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
bench="$build/bin/download_bench"
ninja -C "$build" -j4 download_bench >/dev/null || { echo "build of download_bench failed" >&2; exit 1; }
for tool in curl openssl; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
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

best() { printf '%s\n' "$@" | sort -g | head -1; }
ours=() ref=() rss=()
for _ in $(seq "$runs"); do
  rm -rf "$work/ours" "$work/ref.bin"
  mkdir -p "$work/ours"
  read -r t r < <("$bench" fetch "$url" "$work/ours" "$key" "$bytes")
  ours+=("$t") rss+=("$r")
  cmp -s "$work/plain.bin" "$work/ours/Album/CD1/01 Track.flac" || { echo "our output differs" >&2; exit 1; }
  rm -rf "$work/ours"

  t0=$(date +%s.%N)
  curl -s "$url" | openssl enc -d -aes-256-ctr -K "$file_key" -iv $iv -nosalt > "$work/ref.bin"
  sync "$work/ref.bin"
  t1=$(date +%s.%N)
  ref+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  cmp -s "$work/plain.bin" "$work/ref.bin" || { echo "reference output differs" >&2; exit 1; }
done

o=$(best "${ours[@]}") r=$(best "${ref[@]}") peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "download + decrypt of $size_mib MiB from loopback, best of $runs (s)"
printf "  ours: save_url (stream, AES-256-CTR, write, fsync, rename)  %7.3f   runs: %s\n" "$o" "${ours[*]}"
printf "  curl -s | openssl enc -d > file; sync file                  %7.3f   runs: %s\n" "$r" "${ref[*]}"
awk -v o="$o" -v r="$r" 'BEGIN { printf "  ratio ours / reference: %.3f (goal <= 1.1)\n", o / r }'
echo "  peak RSS of ours: $((peak / 1024)) MiB ($peak KiB)"
