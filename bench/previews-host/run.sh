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
#   one run that offers 100 albums anew among the 5,000: absolute figure;
#   a run offering one album among 500, 5,000 and 50,000 offered ones, each
#   paired with one durable replace of a file of the state file's size (the
#   process's first run, which looks into every folder, is printed apart);
#   against the stand-in node program: a first reconcile that offers ALBUMS
#   albums (5,000 unless set), then one that withdraws them, each paired with
#   the node calls alone (the same block/put and routing/provide calls, then
#   pin/rm and block/rm, made in a loop by the same client), so the ratio is
#   what the run adds to the node's own time;
#   recording 3,000 folders with preview_map_record, one after the other,
#   against as many durable replaces (file and folder synced) of a file
#   growing to the same size, the floor of a durable change per record;
#   the hosting server's folder lookup among 50,000 recorded folders (the
#   state file then about 6 MB) against the two stats it needs (the state
#   file's and the album folder's), per call;
#   paced streams at the host's default cap through the hosting server, on
#   one core: whether every stream kept up.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/previews_host_bench"
ninja -C "$build" -j2 previews_host_bench >/dev/null
for t in sox lame find curl; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done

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

# One album offered among N offered ones in a process that has run before
# (as the program's reconciles are), against one durable replace (file and
# folder synced) of a file of the state file's size: the change of the file
# is what the add has to cost; the folders already offered should not.
for n in 500 5000 50000; do
  echo "preview_offers_reconcile offering one album among $n offered ones (ours / one durable replace of the state file)"
  mkdir -p "$work/adds$n"
  "$bench" adds "$work/adds$n" "$n" "$PAIRS" | paired_times "previews-host/add-one-among-$n" ours durable-replace
  rm -rf "$work/adds$n"
done

# The stand-in node program on free loopback ports, its calls journaled so
# the background announcements of each side can be waited for, untimed.
albums=${ALBUMS:-5000}
node_pid="" repo=""
stop_node() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  node_pid=""
}
trap 'stop_node; rm -rf "$work" "$repo"' EXIT
export http_proxy="" https_proxy="" HTTP_PROXY="" HTTPS_PROXY=""
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
api_port=$(free_port)
# Its repository in memory where there is a tmpfs: the faster the node, the
# larger the share of our own work in the ratio.
repo="$work/repo"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then repo=$(mktemp -d /dev/shm/qm-bench-kubo-XXXXXX); fi
IPFS_PATH="$repo" "$build/bin/kubo" init >/dev/null
/usr/bin/python3 - "$repo/config" "$api_port" "$(free_port)" "$(free_port)" <<'PY'
import json, sys
path, api, gw, swarm = sys.argv[1:]
cfg = json.load(open(path))
cfg["Addresses"].update(API="/ip4/127.0.0.1/tcp/" + api, Gateway="/ip4/127.0.0.1/tcp/" + gw,
                        Swarm=["/ip4/127.0.0.1/tcp/" + swarm])
cfg["Experimental"]["Libp2pStreamMounting"] = True
json.dump(cfg, open(path, "w"))
PY
QM_STANDIN_KUBO_JOURNAL="$work/journal" IPFS_PATH="$repo" "$build/bin/kubo" daemon >/dev/null 2>&1 &
node_pid=$!
until curl -s -o /dev/null -X POST --max-time 1 "http://127.0.0.1:$api_port/api/v0/id"; do sleep 0.05; done
mkdir -p "$work/offers"
echo "preview_offers_reconcile offering $albums albums, then withdrawing them, against the stand-in node"
"$bench" offers "$work/offers" "$albums" "$PAIRS" "http://127.0.0.1:$api_port" "$work/journal" > "$work/offers.times"
awk '{ print $1, $2 }' "$work/offers.times" | paired_times "previews-host/reconcile-add-$albums-vs-node-calls" ours node-calls
awk '{ print $3, $4 }' "$work/offers.times" | paired_times "previews-host/reconcile-withdraw-$albums-vs-node-calls" ours node-calls
stop_node

echo "preview_map_record of 3,000 folders, one after the other, in one process (ours / the durable replaces alone)"
mkdir -p "$work/record"
for _ in $(seq 0 "$PAIRS"); do "$bench" record "$work/record" 3000; done > "$work/record.times"
paired_times previews-host/record-3000 ours durable-replaces < "$work/record.times"

echo "the hosting server's folder lookup among 50,000 recorded folders (ours / stat of the file and the folder)"
mkdir -p "$work/lookups"
"$bench" lookups "$work/lookups" 50000 $((PAIRS + 1)) | paired_times previews-host/lookup-50000 ours two-stats

# Paced streams: a 20 s MP3 at the cap the hosting server sets once it has
# measured the encoding cost (pinned to one core, it budgets one core).
mkdir -p "$work/streams/stream"
sox -n -r 44100 -c 2 -b 16 "$work/s.wav" synth 20 sine 440 sine 660 vol 0.4
lame --quiet -b 192 "$work/s.wav" "$work/streams/stream/stream.mp3"
rm "$work/s.wav"
"$bench" streams "$work/streams" || true
