#!/usr/bin/env bash
# Preview hosting benchmarks:
#   has_audio_file over a 10,000-entry tree without a qualifying file (so both
#   sides look at every entry), whole processes: ours (previews_host_bench
#   walk) against `find DIR -iname '*.mp3' -size +1c -print -quit`, which
#   reads the same listing (both stat only what the listing's types leave
#   open); then ours in one process, without the start-up of a process;
#   preview_offers_reconcile over 5,000 recorded folders that are all offered
#   already (every folder walked, nothing to change), against a scripted node
#   on loopback: absolute figures, there is no outside tool that reconciles;
#   one run that offers 100 albums anew among the 5,000 (every offer rewrites
#   the whole state file): absolute figure;
#   paced streams at the host's default cap through the hosting server, on
#   one core: whether every stream kept up.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/previews_host_bench"
ninja -C "$build" -j2 previews_host_bench >/dev/null
for t in sox lame find; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 10,000 entries: 99 folders of 100 files (empty MP3s, FLACs and other
# files, none qualifying) plus the 99 folder entries and one file on top.
mkdir -p "$work/tree"
for d in $(seq -w 1 99); do
  mkdir "$work/tree/d$d"
  for f in $(seq -w 1 100); do
    case $((10#$f % 3)) in
      0) : > "$work/tree/d$d/$f.mp3" ;;
      1) : > "$work/tree/d$d/$f.flac" ;;
      *) echo x > "$work/tree/d$d/$f.ogg" ;;
    esac
  done
done
: > "$work/tree/top.txt"
echo "tree entries: $(find "$work/tree" -mindepth 1 | wc -l)"

ours_walk() { ! "$bench" walk "$work/tree"; }
find_walk() { [ -z "$(find "$work/tree" -iname '*.mp3' -size +1c -print -quit)" ]; }
echo "has_audio_file over 10,000 entries, whole processes (ours / find -iname -size -quit)"
paired_run previews-host/has-audio-file-10000 ours_walk find_walk
echo "has_audio_file over 10,000 entries, in one process (no process start-up, which the pair above includes)"
"$bench" walks "$work/tree" $((PAIRS + 1)) > "$work/walk.times"
solo_times previews-host/has-audio-file-10000-in-process < "$work/walk.times"

mkdir -p "$work/albums"
echo "preview_offers_reconcile over 5,000 recorded folders, all offered already, in one process"
"$bench" reconcile "$work/albums" 5000 $((PAIRS + 1)) > "$work/reconcile.times"
solo_times previews-host/reconcile-5000-steady < "$work/reconcile.times"

echo "preview_offers_reconcile over 5,000 recorded folders offering 100 anew, one run"
add_ns=$("$bench" add "$work/albums" 5000 100)
awk -v t="$add_ns" 'BEGIN { printf "TIME previews-host/reconcile-5000-add-100: %.1f ms (one run, %.2f ms an offer)\n", t / 1e6, t / 1e8 }'

# Paced streams: a 20 s MP3 at the cap the hosting server sets once it has
# measured the encoding cost (pinned to one core, it budgets one core).
mkdir -p "$work/streams/stream"
sox -n -r 44100 -c 2 -b 16 "$work/s.wav" synth 20 sine 440 sine 660 vol 0.4
lame --quiet -b 192 "$work/s.wav" "$work/streams/stream/stream.mp3"
rm "$work/s.wav"
"$bench" streams "$work/streams" || true
