#!/usr/bin/env bash
# Preview host benchmarks. Each comparison runs whole processes started afresh
# for every run, the two sides alternated:
#   listing a 500-file album cold (durations from the MP3 info frames and FLAC
#   headers): ours (preview_host_bench list) against `soxi -D` over the same
#   files in one process, which reads the same headers;
#   the walk of a 20,000-entry tree: ours (preview_host_bench walk: readdir
#   and lstat of every entry) against `find -printf '%y %s\n'` (the type and
#   size it prints make it lstat every entry too);
#   the cost of one stream on one core (taskset, both sides on core 0, where
#   the paced streams run): ours (preview-encode: decode, soxr HQ to 48 kHz,
#   Opus 46 kbit/s hard CBR in 20 ms frames, WebM) against
#   `lame --decode | sox rate -h 48k | opusenc --hard-cbr --bitrate 46
#   --framesize 20` (Ogg instead of WebM) on the same two-minute MP3.
# Absolute figures only, for want of a tool that does the same work:
#   listing 500 MP3s without the info frame (ours scans every file; soxi only
#   guesses their length from the bit rate, and ffprobe takes one file a
#   process, so it would time process start-up), and warm listings (no probe
#   at all). Then paced streams on one core, from 80% of the estimate that
#   the stream cost gives, until one falls behind.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/preview_host_bench"
ninja -C "$build" -j3 preview_host_bench preview-encode >/dev/null
for t in sox soxi lame flac opusenc taskset find; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 500 files of 30 s: half MP3, half FLAC, every one a file of its own; and
# 500 MP3s without the info frame that declares their length.
sox -n -r 44100 -c 2 -b 16 "$work/t.wav" synth 30 sine 440 vol 0.5
lame --quiet -b 192 "$work/t.wav" "$work/t.mp3"
flac --silent -f "$work/t.wav" -o "$work/t.flac"
lame --quiet -t -b 192 "$work/t.wav" "$work/untagged.mp3"
mkdir -p "$work/album" "$work/untagged"
for i in $(seq -w 0 249); do
  cp "$work/t.mp3" "$work/album/$i a.mp3"
  cp "$work/t.flac" "$work/album/$i b.flac"
done
for i in $(seq -w 0 499); do cp "$work/untagged.mp3" "$work/untagged/$i.mp3"; done

# 20,000 entries: 199 folders of 99 files (every tenth one audio), the 199
# folder entries themselves and 100 files at the top.
mkdir -p "$work/tree"
for d in $(seq -w 1 199); do
  mkdir "$work/tree/d$d"
  for f in $(seq -w 1 99); do
    if [ $((10#$f % 10)) -eq 0 ]; then cp "$work/t.flac" "$work/tree/d$d/$f.flac"; else : > "$work/tree/d$d/$f.txt"; fi
  done
done
for f in $(seq 1 100); do : > "$work/tree/top$f.txt"; done
echo "tree entries: $(find "$work/tree" -mindepth 1 | wc -l)"

# The stream files: 20 s for the paced streams, two minutes for the cost.
mkdir -p "$work/stream"
sox -n -r 44100 -c 2 -b 16 "$work/s.wav" synth 20 sine 440 sine 660 vol 0.4
lame --quiet -b 192 "$work/s.wav" "$work/stream/stream.mp3"
cost_seconds=120
sox -n -r 44100 -c 2 -b 16 "$work/c.wav" synth $cost_seconds sine 440 sine 660 vol 0.4
lame --quiet -b 192 "$work/c.wav" "$work/cost.mp3"
rm "$work"/*.wav

ours_list() { "$bench" list "$work/album"; }
soxi_list() { soxi -D "$work"/album/* > /dev/null; }
echo "album of 500 (250 MP3, 250 FLAC), cold, whole processes (ours / soxi -D over all)"
paired_run preview-host/list-album-500 ours_list soxi_list

echo "album of 500 MP3s without the info frame (every probe scans the file), cold, in one process"
"$bench" list "$work/untagged" $((PAIRS + 1)) > "$work/untagged.times"
solo_times preview-host/list-album-500-untagged < "$work/untagged.times"

echo "album of 500, warm (no probes), in one process"
"$bench" warm "$work/album" $((PAIRS + 1)) > "$work/warm.times"
solo_times preview-host/list-album-500-warm < "$work/warm.times"

ours_walk() { "$bench" walk "$work/tree"; }
find_walk() { find "$work/tree" -mindepth 1 -printf '%y %s\n' > /dev/null; }
echo "walk of a 20,000-entry tree, whole processes (ours / find -printf)"
paired_run preview-host/walk-20000 ours_walk find_walk

ours_stream() { taskset -c 0 "$build/bin/preview-encode" "$work/cost.mp3" 0 > /dev/null 2>&1; }
opus_tools_stream() {
  taskset -c 0 bash -c 'lame --quiet --decode "$1" - | sox -V1 -t wav - -t wav - rate -h 48k |
    opusenc --quiet --hard-cbr --bitrate 46 --framesize 20 - - > /dev/null' stream "$work/cost.mp3"
}
echo "one stream of $cost_seconds s on core 0, whole processes (ours / lame | sox | opusenc)"
paired_run preview-host/stream-encode ours_stream opus_tools_stream
est=$(awk -v t="$PAIRED_MEDIAN_A" -v s=$cost_seconds 'BEGIN { printf "%d", s / (t / 1e9) }')
echo "  ours: $(awk -v t="$PAIRED_MEDIAN_A" -v s=$cost_seconds 'BEGIN { printf "%.4f", t / 1e9 / s }') s per audio s, about $est streams per core"

# Paced streams on one core: from 80% of the estimate up, until one falls behind.
for pct in 80 100 120; do
  n=$((est * pct / 100))
  [ "$n" -ge 1 ] || n=1
  if ! "$bench" paced "$work/stream" "$n"; then break; fi
done
