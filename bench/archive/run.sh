#!/usr/bin/env bash
# Archive save of a release tar (8 encrypted audio files) from a loopback
# server, each side a whole process (or pipeline) started afresh for every run,
# both doing the same work: fetch, decipher each file, write the archive of
# the plain files under the album's name, flush it to disk.
#   ours: archive_bench save (stream, decipher, rewrite, write tar or zip, fsync, rename)
#   reference: curl -s URL | one Python process streaming as ours does: the
#         release tar read as it arrives (tarfile), each file's key derived
#         (HKDF-SHA256) and its bytes deciphered (AES-256-CTR, both OpenSSL
#         through python3-cryptography) straight into the archive (tarfile,
#         or zipfile stored, as ours), no plain file written; fsync, rename
# Both sides' archives are checked (GNU tar / Python zipfile, plain bytes); our
# peak RSS is printed and must stay flat whatever the size.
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
# The reference: the release tar from standard input into the archive at
# argv[2] (tar or zip, argv[1]), file by file, with the file key from the
# release key and the album-relative path, as ours.
cat > "$work/stream.py" <<'PY'
import os, sys, tarfile, zipfile
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

kind, out = sys.argv[1], sys.argv[2]
release_key = bytes.fromhex(os.environ["RELEASE_KEY"])
# Pieces that stay in the cache: megabyte pieces cost a fresh mapping and its
# page faults for every copy, several times slower.
piece = 1 << 16

def decryptor(name):
    key = HKDF(hashes.SHA256(), 32, salt=bytes(32), info=name.encode()).derive(release_key)
    return Cipher(algorithms.AES(key), modes.CTR(bytes(16))).decryptor()

class Plain:
    """An entry's bytes deciphered as they are read."""
    def __init__(self, src, dec):
        self.src, self.dec = src, dec
    def read(self, n=-1):
        return self.dec.update(self.src.read(n))

release = tarfile.open(fileobj=sys.stdin.buffer, mode="r|", bufsize=piece)
with open(out + ".part", "wb") as f:
    if kind == "tar":
        archive = tarfile.open(fileobj=f, mode="w", format=tarfile.GNU_FORMAT, copybufsize=piece)
    else:
        archive = zipfile.ZipFile(f, "w", zipfile.ZIP_STORED)
    for entry in release:
        if not entry.isfile():
            continue
        name = entry.name.split("/", 1)[1]
        plain = Plain(release.extractfile(entry), decryptor(name))
        if kind == "tar":
            info = tarfile.TarInfo("Album/" + name)
            info.size, info.mtime, info.mode = entry.size, entry.mtime, 0o644
            archive.addfile(info, plain)
        else:
            info = zipfile.ZipInfo("Album/" + name)
            info.file_size = entry.size
            with archive.open(info, "w") as w:
                while data := plain.read(piece):
                    w.write(data)
    archive.close()
    f.flush()
    os.fsync(f.fileno())
os.rename(out + ".part", out)
PY
ref_tar() { curl -s "$url" | RELEASE_KEY=$key /usr/bin/python3 "$work/stream.py" tar "$work/ref.tar"; }
ref_zip() { curl -s "$url" | RELEASE_KEY=$key /usr/bin/python3 "$work/stream.py" zip "$work/ref.zip"; }
clear_outputs() { rm -rf "$work/ours.tar" "$work/ours.zip" "$work/ref.tar" "$work/ref.zip"; }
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

echo "archive save of a $size_mib MiB release tar from loopback (ours / curl | a streaming tarfile or zipfile)"
paired_run --before clear_outputs --after check_tar "archive/tar-${size_mib}MiB" ours_tar ref_tar
paired_run --before clear_outputs --after check_zip "archive/zip-${size_mib}MiB" ours_zip ref_zip
echo "  peak RSS of ours: $((peak / 1024)) MiB ($peak KiB)"
echo "not measured: the staff upload against curl -F (no benchmark yet); gateway posts: bench/gateway"
