#!/usr/bin/env bash
# Download and verification of a 512 MiB update from a loopback HTTPS server:
# ours (download_partial: stream, count, SHA-256, write, fsync, size check)
# against `curl -o FILE` followed by `sha256sum FILE` in the same run. Prints
# the median time of RUNS runs each and the peak RSS of both sides; ours
# should stay flat whatever the size (SIZE_MIB=64 shows the same figure).
# usage: run.sh BUILD_DIR      (SIZE_MIB=512 RUNS=3 by default)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
bench="$build/bin/update_bench"
ninja -C "$build" -j3 update_bench >/dev/null || { echo "build of update_bench failed" >&2; exit 1; }
for tool in curl openssl sha256sum /usr/bin/time; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
size_mib=${SIZE_MIB:-512}
runs=${RUNS:-3}
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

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

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours=() ref=() rss=() ref_rss=()
for _ in $(seq "$runs"); do
  rm -f "$work/ours.partial" "$work/ref.bin"
  read -r t r < <("$bench" fetch "$port" "$work/ca.pem" "$work/ours.partial" "$sha" "$bytes")
  ours+=("$t") rss+=("$r")
  rm -f "$work/ours.partial"

  t0=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/curl.rss" curl -s --cacert "$work/ca.pem" --connect-to "localhost:443:127.0.0.1:$port" \
    -o "$work/ref.bin" https://localhost/downloads/app.AppImage
  got=$(sha256sum "$work/ref.bin" | cut -d' ' -f1)
  t1=$(date +%s.%N)
  [ "$got" = "$sha" ] || { echo "reference checksum differs" >&2; exit 1; }
  ref+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  ref_rss+=("$(cat "$work/curl.rss")")
done

o=$(median "${ours[@]}") r=$(median "${ref[@]}")
echo "update download + verify of $size_mib MiB from loopback HTTPS, median of $runs (s)"
echo "  (bench/lib/paired.sh is not in this tree: plain medians)"
printf "  ours: download_partial (stream, SHA-256, write, fsync)   %7.3f   runs: %s\n" "$o" "${ours[*]}"
printf "  curl -o file; sha256sum file                             %7.3f   runs: %s\n" "$r" "${ref[*]}"
awk -v o="$o" -v r="$r" 'BEGIN { printf "  ratio ours / reference: %.3f\n", o / r }'
echo "  peak RSS: ours $(printf '%s\n' "${rss[@]}" | sort -n | tail -1) KiB, curl $(printf '%s\n' "${ref_rss[@]}" | sort -n | tail -1) KiB"
