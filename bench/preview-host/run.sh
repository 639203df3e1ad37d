#!/usr/bin/env bash
# Preview host benchmarks: listing a 500-file album cold and warm, a
# 20,000-entry tree, the cost of one stream, and paced streams on one core.
# Outside references timed in the same run: `find` over the tree, ffprobe over
# album files, and opusenc at the same bitrate for the encoding cost.
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
bench="$build/bin/preview_host_bench"
ninja -C "$build" preview_host_bench >/dev/null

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

# One 20 s stream file at the common CD rate.
mkdir -p "$work/stream"
sox -n -r 44100 -c 2 -b 16 "$work/s.wav" synth 20 sine 440 sine 660 vol 0.4
lame --quiet -b 192 "$work/s.wav" "$work/stream/stream.mp3"

export QM_BENCH_ALBUM="$work/album" QM_BENCH_ALBUM_UNTAGGED="$work/untagged" QM_BENCH_TREE="$work/tree" QM_BENCH_STREAM="$work/stream"
"$bench" --benchmark_out="$work/bench.json" --benchmark_out_format=json

now() { date +%s.%N; }
t0=$(now); find "$work/tree" -mindepth 1 >/dev/null; t1=$(now)
find_ms=$(echo "($t1 - $t0) * 1000" | bc -l)
t0=$(now)
for f in "$work"/album/00*; do ffprobe -v error -show_entries format=duration "$f" >/dev/null; done
t1=$(now)
nprobe=$(ls "$work"/album/00* | wc -l)
ffprobe_ms=$(echo "($t1 - $t0) * 1000 / $nprobe" | bc -l)
t0=$(now)
lame --quiet --decode "$work/stream/stream.mp3" "$work/dec.wav"
sox "$work/dec.wav" -r 48000 "$work/ref.wav"
opusenc --quiet --bitrate 46 --hard-cbr "$work/ref.wav" "$work/ref.opus"
t1=$(now)
opus_cost=$(echo "($t1 - $t0) / 20" | bc -l)

python3 - "$work/bench.json" "$find_ms" "$ffprobe_ms" "$opus_cost" <<'PY'
import json, sys
data = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
find_ms, ffprobe_ms, opus_cost = map(float, sys.argv[2:5])
cold = data["BM_ListAlbumCold"]; warm = data["BM_ListAlbumWarm"]; untagged = data["BM_ListAlbumColdUntagged"]
walk = data["BM_WalkTree20000"]; enc = data["BM_StreamEncodeCost"]
print(f"album of 500, cold: {cold['real_time']:.1f} ms ({cold['real_time']/500:.3f} ms a file; ffprobe {ffprobe_ms:.1f} ms a file, ratio {ffprobe_ms/(cold['real_time']/500):.0f}x)")
print(f"album of 500 untagged MP3s (every probe scans the file), cold: {untagged['real_time']:.0f} ms")
print(f"album of 500, warm: {warm['real_time']:.2f} ms, probes per listing {warm['probes_per_listing']:.0f}")
print(f"20,000-entry tree walk: {walk['real_time']:.1f} ms (find: {find_ms:.1f} ms, ratio {walk['real_time']/find_ms:.2f})")
print(f"one stream: {enc['cpu_s_per_audio_s']:.4f} CPU s per audio s, {enc['streams_per_core']:.0f} streams per core "
      f"(lame decode, sox resample, opusenc: wall {opus_cost:.4f} s per audio s)")
with open(sys.argv[1] + ".est", "w") as f:
    f.write(str(int(enc["streams_per_core"])))
PY

# Paced streams on one core: from half the estimate up, until one falls behind.
est=$(cat "$work/bench.json.est")
for pct in 50 65 80 90 100 110; do
  n=$(( est * pct / 100 ))
  [ "$n" -ge 1 ] || n=1
  if ! "$bench" --paced "$n"; then break; fi
done
