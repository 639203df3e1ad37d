#!/usr/bin/env bash
# Download and verification of an update from a loopback HTTPS server, each
# side a whole process started afresh for every run, the two alternated:
#   ours: update_bench fetch (download_partial: stream, count, SHA-256, write,
#         fsync, size check)
#   curl -o FILE; sha256sum FILE; sync FILE
# Both fetch the same bytes from the same server over TLS and leave the same
# file flushed to disk (the sync matches our fsync); outputs are checked after
# each run, outside the timing. Also prints the peak RSS of both sides: ours
# as the process reports it, curl's from one more, untimed, run under
# /usr/bin/time. Ours should stay flat whatever the size.
# usage: run.sh BUILD_DIR      (SIZE_MIB=128 by default; PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/update_bench"
ninja -C "$build" -j3 update_bench >/dev/null || { echo "build of update_bench failed" >&2; exit 1; }
for tool in curl openssl sha256sum /usr/bin/time; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
size_mib=${SIZE_MIB:-128}
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
# A proxy would take the reference's loopback requests elsewhere.
export http_proxy="" https_proxy="" HTTP_PROXY="" HTTPS_PROXY=""

# A throw-away CA and a certificate for "localhost".
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 1 -extfile "$work/ext" 2>/dev/null

head -c $((size_mib * 1048576)) /dev/urandom > "$work/app.AppImage"
bytes=$(stat -c %s "$work/app.AppImage")
sha=$(sha256sum "$work/app.AppImage" | cut -d' ' -f1)

"$bench" serve "$work/app.AppImage" "$work/server.pem" "$work/server.key" > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

# Empty while timed; the untimed memory run puts /usr/bin/time in front of curl.
mem=()
ours() { "$bench" fetch "$port" "$work/ca.pem" "$work/ours.partial" "$sha" "$bytes" > "$work/ours.out"; }
curl_sha256sum() {
  "${mem[@]}" curl -s -f --cacert "$work/ca.pem" --connect-to "localhost:443:127.0.0.1:$port" \
    -o "$work/ref.bin" https://localhost/downloads/app.AppImage &&
    sha256sum "$work/ref.bin" > "$work/ref.sum" && sync "$work/ref.bin"
}
clear_outputs() { rm -f "$work/ours.partial" "$work/ours.out" "$work/ref.bin" "$work/ref.sum"; }
peak=0
check_output() {
  if [ "$1" = a ]; then
    cmp -s "$work/app.AppImage" "$work/ours.partial" || { echo "our download differs" >&2; return 1; }
    local rss
    read -r _ rss < "$work/ours.out"
    if ((rss > peak)); then peak=$rss; fi
  else
    [ "$(cut -d' ' -f1 "$work/ref.sum")" = "$sha" ] || { echo "reference checksum differs" >&2; return 1; }
  fi
}

echo "update download + verify of $size_mib MiB from loopback HTTPS, whole processes (ours / curl -o; sha256sum)"
paired_run --before clear_outputs --after check_output "update/${size_mib}MiB" ours curl_sha256sum

clear_outputs
rm -f "$work/curl.rss"
mem=(/usr/bin/time -f %M -o "$work/curl.rss")
curl_sha256sum
mem=()
check_output b
echo "  peak RSS: ours $((peak / 1024)) MiB ($peak KiB), curl $(($(cat "$work/curl.rss") / 1024)) MiB ($(cat "$work/curl.rss") KiB)"
