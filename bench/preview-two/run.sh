#!/usr/bin/env bash
# Previews between two instances in network namespaces of their own (root):
# the time from `preview_play` to the first audio frame on the listener's
# device, against the time the host takes to send its first cluster (the
# stream it writes, up to its first Cluster). The device takes samples at a
# sound card's pace (bench/preview-two/paced_pcm.c), so the listener plays as
# it would for a person. The first pair (the one with the provider search) is
# the warm-up; the others go through the kept peer.
# usage: run.sh BUILD_DIR      (PAIRS: 7 unless set)
set -euo pipefail
build=$(realpath "${1:-build}")
source "$(dirname "$0")/../lib/paired.sh"
ninja -C "$build" -j2 qm-invoke preview-encode qm_standins qm_paced_pcm >/dev/null
unshare -n true 2>/dev/null || { echo "network namespaces are not available here (needs root)" >&2; exit 1; }
work=$(mktemp -d /tmp/qm-bench-two-XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/first_frame.py" "$build" "$work" "$PAIRS" |
  paired_times preview-two/first-frame-vs-first-cluster play-to-first-frame host-first-cluster
