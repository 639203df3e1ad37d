#!/usr/bin/env bash
# Starts the program with the stand-in nodes and writes a PNG of its main
# window once both nodes show as live. Run inside an X server (make screenshot
# wraps it in xvfb-run).
# Usage: screenshot.sh BUILD_DIR OUT.png
set -euo pipefail
bin=$(cd "$1/bin" && pwd)
out=$2
home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    # The program stops its nodes on the way out; give it the time it takes.
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# The nodes' ports are shared with the daemon tests: take the same lock.
exec 9>/tmp/quillmarsh-daemon-ports.lock
flock 9

HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" "$bin/quillmarsh" >"$home/out" 2>&1 &
pid=$!
win=""
for _ in $(seq 1 300); do
  win=$(xdotool search --onlyvisible --name '^Quillmarsh$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "screenshot: the main window did not show" >&2; cat "$home/out" >&2; exit 1; }
# Both nodes answer, then one more round of the page's status reads.
for _ in $(seq 1 600); do
  if curl -s -o /dev/null -X POST http://127.0.0.1:15001/api/v0/id && curl -sf -o /dev/null http://127.0.0.1:15101/ceramic/liveness; then
    break
  fi
  sleep 0.1
done
sleep 4
mkdir -p "$(dirname "$out")"
import -window "$win" "$out"
echo "screenshot: wrote $out"
