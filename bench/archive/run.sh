#!/usr/bin/env bash
# Archive save of a release tar (8 encrypted audio files) from a loopback
# server, each side a whole process started afresh for every run:
#   ours: archive_bench save (stream, decipher, rewrite, write tar or zip, fsync, rename)
#   tar:  curl -s URL | tar -x -C DIR; sync        (no deciphering)
#   zip:  curl -s URL | python3 (tarfile stream -> zipfile, stored); sync
# Our archives are checked (GNU tar / Python zipfile, plain bytes); our peak
# RSS is printed and must stay flat whatever the size.
# usage: run.sh BUILD_DIR      (SIZE_MIB=1024 by default; PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 archive_bench download_bench >/dev/null || { echo "build of the benchmarks failed" >&2; exit 1; }
for tool in curl openssl tar python3; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

key=1f2e3d4c5b6a79880123456789abcdef0f1e2d3c4b5a69788796a5b4c3d2e1f0
mkdir -p "$work/src/QmRoot" "$work/plain"
per_file=$((size_mib * 1048576 / 8))
for i in 1 2 3 4 5 6 7 8; do
  name="0$i.flac"
  info_hex=$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')
  file_key=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:$key \
    -kdfopt hexsalt:$(printf '0%.0s' $(seq 64)) -kdfopt hexinfo:$info_hex HKDF | tr -d ':\n' | tr 'A-F' 'a-f')
  head -c $per_file /dev/urandom > "$work/plain/$name"
  openssl enc -aes-256-ctr -K "$file_key" -iv 00000000000000000000000000000000 -nosalt \
    -in "$work/plain/$name" -out "$work/src/QmRoot/$name"
done
tar --format=gnu -cf "$work/release.tar" -C "$work/src" QmRoot
rm -rf "$work/src"

"$build/bin/download_bench" serve "$work/release.tar" > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/ipfs/bafybench"

peak=0
note_peak() {
  local rss
  read -r _ rss < "$work/ours.out"
  if ((rss > peak)); then peak=$rss; fi
}
ours_tar() { "$build/bin/archive_bench" save "$url" "$work/ours.tar" tar "$key" > "$work/ours.out"; }
ours_zip() { "$build/bin/archive_bench" save "$url" "$work/ours.zip" zip "$key" > "$work/ours.out"; }
ref_tar() { mkdir -p "$work/x" && curl -s "$url" | tar -x -C "$work/x" && sync "$work/x"; }
ref_zip() {
  curl -s "$url" | python3 -c '
import sys, tarfile, zipfile
with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as t, zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED, allowZip64=True) as z:
    for m in t:
        if m.isfile():
            with t.extractfile(m) as src, z.open(zipfile.ZipInfo(m.name, (1980, 1, 1, 0, 0, 0)), "w", force_zip64=m.size >= 0xffffffff) as dst:
                while chunk := src.read(1 << 20):
                    dst.write(chunk)
' "$work/ref.zip" && sync "$work/ref.zip"
}
clear_outputs() { rm -rf "$work/ours.tar" "$work/ours.zip" "$work/ref.zip" "$work/x"; }
check_tar() {
  [ "$1" = a ] || return 0
  note_peak
  mkdir -p "$work/check" && tar -xf "$work/ours.tar" -C "$work/check" && cmp -s "$work/plain/05.flac" "$work/check/Album/05.flac" \
    || { echo "our tar differs" >&2; return 1; }
  rm -rf "$work/check"
}
check_zip() {
  [ "$1" = a ] || return 0
  note_peak
  python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; assert len(z.namelist()) == 8' \
    "$work/ours.zip" || { echo "our zip is broken" >&2; return 1; }
}

echo "archive save of a $size_mib MiB release tar from loopback (ours deciphers as well)"
paired_run --before clear_outputs --after check_tar "archive/tar-${size_mib}MiB" ours_tar ref_tar
paired_run --before clear_outputs --after check_zip "archive/zip-${size_mib}MiB" ours_zip ref_zip
echo "  peak RSS of ours: $((peak / 1024)) MiB ($peak KiB)"
echo "not measured: the staff upload against curl -F (no benchmark yet); gateway posts: bench/gateway"
