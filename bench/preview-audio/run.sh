#!/usr/bin/env bash
# Preview playback:
#   the output callback, worst case (max) and median per period of 25 ms
#   (1200 frames, stereo) for float and 16-bit devices; no outside counterpart;
#   48 -> 44.1 kHz resampling of 60 s of stereo as playback does it (soxr HQ in
#   960-frame chunks), whole processes, against `sox ... rate 44100` on the
#   same input, with the real-time factor of each side and the
#   signal-to-noise ratio of ours against sox's output.
# usage: run.sh BUILD_DIR      (PAIRS: 7 unless set)
set -euo pipefail
build=$(realpath "${1:-build}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j2 preview_audio_bench >/dev/null
command -v sox >/dev/null || { echo "sox is needed" >&2; exit 1; }
bench="$build/bin/preview_audio_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=60

for format in f32 i16; do
  "$bench" callback $format 1200 2 2001 | solo_times preview-audio/callback-$format-1200x2
done

raw=(-t raw -e floating-point -b 32 -c 2)
sox -n "${raw[@]}" -r 48000 "$work/in.f32" synth $seconds sine 440 pinknoise vol 0.4 2>/dev/null
ours() { "$bench" resample "$work/in.f32" "$work/ours.f32"; }
theirs() { sox -D "${raw[@]}" -r 48000 "$work/in.f32" "${raw[@]}" "$work/sox.f32" rate 44100; }
echo "resampling $seconds s of 48 kHz stereo to 44.1 kHz, whole processes (ours / sox)"
paired_run preview-audio/resample-44100 ours theirs
awk -v a="$PAIRED_MEDIAN_A" -v b="$PAIRED_MEDIAN_B" -v s=$seconds \
  'BEGIN { printf "  real-time factor: ours %.5f, sox %.5f\n", a / 1e9 / s, b / 1e9 / s }'
echo "  SNR of ours against sox: $("$bench" snr "$work/ours.f32" "$work/sox.f32") dB"
