#!/usr/bin/env bash
# Preview codec against ffmpeg doing the same work, each side a whole process
# started afresh for every run, the two alternated, on a three-minute file so
# that start-up does not dominate:
#   encoding to the preview stream: ours (preview-encode: decode, soxr HQ
#   resampling to 48 kHz, Opus at 46 kbit/s hard CBR, 20 ms frames,
#   application audio, WebM) against ffmpeg with those settings (its soxr
#   resampler at its default precision, which is soxr's HQ; libopus at
#   complexity 9, libopus's own default, which ours keeps, where ffmpeg's
#   encoder would ask for 10) and one thread, as ours;
#   decoding a preview stream to float samples: ours (the listener's WebM
#   reader and libopus) against ffmpeg with the libopus decoder asked for float.
# usage: run.sh BUILD_DIR      (PAIRS: 5 unless set)
set -euo pipefail
build=$(realpath "${1:-build}")
: "${PAIRS:=5}"
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j3 preview_codec_bench preview-encode >/dev/null
for t in sox flac lame ffmpeg; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done
bench="$build/bin/preview_codec_bench"
tool="$build/bin/preview-encode"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=180

# 44.1 kHz stereo with some spectral content: a chord on the left, pink noise
# on the right.
sox -n -r 44100 -c 2 -b 16 "$work/in.wav" synth $seconds sine 220 pinknoise vol 0.4 2>/dev/null
flac -s -f -o "$work/in.flac" "$work/in.wav"
lame --quiet --cbr -b 192 "$work/in.wav" "$work/in.mp3"
rm "$work/in.wav"

in=""
ours_encode() { "$tool" "$in" 0 > /dev/null 2>&1; }
ffmpeg_encode() {
  ffmpeg -nostdin -v error -threads 1 -i "$in" -filter_threads 1 -af aresample=48000:resampler=soxr \
    -c:a libopus -b:a 46k -vbr off -compression_level 9 -application audio -frame_duration 20 -threads 1 \
    -f webm - > /dev/null
}
for ext in flac mp3; do
  in="$work/in.$ext"
  echo "encoding $seconds s of 44.1 kHz stereo $ext to the preview stream, whole processes (ours / ffmpeg)"
  paired_run preview-codec/encode-$ext ours_encode ffmpeg_encode
done

"$tool" "$work/in.flac" 0 > "$work/s.webm" 2>/dev/null
ours_decode() { "$bench" decode "$work/s.webm" > /dev/null; }
ffmpeg_decode() {
  ffmpeg -nostdin -v error -threads 1 -c:a libopus -request_sample_fmt flt -i "$work/s.webm" -f f32le - > /dev/null
}
echo "decoding a $seconds s preview stream to float samples, whole processes (ours / ffmpeg)"
paired_run preview-codec/decode ours_decode ffmpeg_decode
