#!/usr/bin/env bash
# Archive save of a release tar (8 encrypted audio files) from a loopback
# server, each side a whole process (or pipeline) started afresh for every run,
# both doing the same work: fetch, decipher each file, write the archive of
# the plain files under the album's name, flush it to disk.
#   ours: archive_bench save (stream, decipher, rewrite, write tar or zip, fsync, rename)
#   tar:  curl -s URL | tar -x --to-command (openssl kdf + openssl enc -d per
#         file) > plain files; tar -cf; sync
#   zip:  the same, then zip -0 (stored, as ours); sync
# Both sides' archives are checked (GNU tar / Python zipfile, plain bytes); our
# peak RSS is printed and must stay flat whatever the size.
# usage: run.sh BUILD_DIR      (SIZE_MIB=1024 by default; PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 archive_bench download_bench >/dev/null || { echo "build of the benchmarks failed" >&2; exit 1; }
for tool in curl openssl tar zip python3; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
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
# The reference's per-file step, run by tar for each entry with its bytes on
# standard input: the file key from the release key and the album-relative
# path (HKDF-SHA256, as ours), then AES-256-CTR into the plain file.
cat > "$work/decipher.sh" <<'SCRIPT'
set -e
name=${TAR_FILENAME#*/}
info=$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')
file_key=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:$RELEASE_KEY \
  -kdfopt hexsalt:0000000000000000000000000000000000000000000000000000000000000000 -kdfopt hexinfo:$info HKDF |
  tr -d ':\n')
mkdir -p "$(dirname "$PLAIN/Album/$name")"
exec openssl enc -d -aes-256-ctr -K "$file_key" -iv 00000000000000000000000000000000 -nosalt -out "$PLAIN/Album/$name"
SCRIPT
fetch_plain() {
  mkdir -p "$work/plain-ref" &&
    curl -s "$url" | RELEASE_KEY=$key PLAIN="$work/plain-ref" tar -x --to-command="sh $work/decipher.sh"
}
ref_tar() { fetch_plain && tar -cf "$work/ref.tar" -C "$work/plain-ref" Album && sync "$work/ref.tar"; }
ref_zip() { fetch_plain && (cd "$work/plain-ref" && zip -0 -q -r "$work/ref.zip" Album) && sync "$work/ref.zip"; }
clear_outputs() { rm -rf "$work/ours.tar" "$work/ours.zip" "$work/ref.tar" "$work/ref.zip" "$work/plain-ref"; }
check_tar() {
  local archive=$work/ours.tar
  [ "$1" = b ] && archive=$work/ref.tar
  [ "$1" = a ] && note_peak
  rm -rf "$work/check" && mkdir -p "$work/check" && tar -xf "$archive" -C "$work/check" &&
    cmp -s "$work/plain/05.flac" "$work/check/Album/05.flac" || { echo "side $1: the tar differs" >&2; return 1; }
  rm -rf "$work/check"
}
check_zip() {
  local archive=$work/ours.zip
  [ "$1" = b ] && archive=$work/ref.zip
  [ "$1" = a ] && note_peak
  python3 -c '
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
files = [i for i in z.infolist() if not i.is_dir()]
assert len(files) == 8 and all(i.compress_type == zipfile.ZIP_STORED for i in files)
assert z.read("Album/05.flac") == open(sys.argv[2], "rb").read()
' "$archive" "$work/plain/05.flac" || { echo "side $1: the zip is broken" >&2; return 1; }
}

echo "archive save of a $size_mib MiB release tar from loopback (ours / curl | tar + openssl, then tar or zip -0)"
paired_run --before clear_outputs --after check_tar "archive/tar-${size_mib}MiB" ours_tar ref_tar
paired_run --before clear_outputs --after check_zip "archive/zip-${size_mib}MiB" ours_zip ref_zip
echo "  peak RSS of ours: $((peak / 1024)) MiB ($peak KiB)"
echo "not measured: the staff upload against curl -F (no benchmark yet); gateway posts: bench/gateway"
