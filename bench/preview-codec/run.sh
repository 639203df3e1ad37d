#!/usr/bin/env bash
# Preview codec benchmarks against ffmpeg, timed in the same run.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
bench="$build/bin/preview_codec_bench"
tool="$build/bin/preview-encode"
[ -x "$bench" ] && [ -x "$tool" ] || { echo "build preview_codec_bench and preview-encode first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-3}

# 60 s of 44.1 kHz stereo with some spectral content: a chord on the left,
# pink noise on the right.
sox -n -r 44100 -c 2 -b 16 "$work/in.wav" synth 60 sine 220 pinknoise vol 0.4 2>/dev/null
flac -s -f -o "$work/in.flac" "$work/in.wav"
lame --quiet --cbr -b 192 "$work/in.wav" "$work/in.mp3"

now() { date +%s.%N; }
# Best wall time of $runs runs of a command (stdout discarded).
best() {
  local best="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

echo "encoding cost, seconds per audio second (60 s, 44.1 kHz stereo, best of $runs)"
printf "%-6s %12s %12s %12s %8s\n" input in-process ours ffmpeg ratio
for ext in flac mp3; do
  in="$work/in.$ext"
  inproc=$(for _ in $(seq "$runs"); do "$bench" encode "$in"; done | awk 'NR==1||$3<m{m=$3} END{printf "%.5f", m}')
  ours=$(best "$tool" "$in" 0)
  ref=$(best ffmpeg -nostdin -v error -y -i "$in" -af aresample=48000:resampler=soxr -c:a libopus -b:a 46k -vbr off \
    -application audio -frame_duration 20 -f webm -)
  awk -v e="$ext" -v i="$inproc" -v o="$ours" -v r="$ref" \
    'BEGIN { printf "%-6s %12s %12.5f %12.5f %8.3f\n", e, i, o / 60, r / 60, o / r }'
done
echo "(ratio = ours / ffmpeg, whole processes; goal <= 1.0)"

echo
echo "decoding a 60 s preview stream (best of $runs)"
"$tool" "$work/in.flac" 0 > "$work/s.webm" 2>/dev/null
ours=$(best "$bench" decode "$work/s.webm")
ref=$(best ffmpeg -nostdin -v error -i "$work/s.webm" -f f32le -)
awk -v o="$ours" -v r="$ref" \
  'BEGIN { printf "ours     %10.4f s\nffmpeg   %10.4f s\nratio    %10.3f (ours / ffmpeg)\n", o, r, o / r }'
