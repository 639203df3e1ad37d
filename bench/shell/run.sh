#!/usr/bin/env bash
# Shell benchmarks under Xvfb, each against a bare WebKitGTK counterpart doing
# the same work, the two sides alternated:
#   start to first paint, whole processes started afresh for every run: a
#   shell window against a bare WebKitGTK window loading the same page;
#   command round trips from the page, batch against batch in one page: a
#   sync and a task command against a bare script message answered at once;
#   a 10 MiB `bytes` argument from the page: invoke against the same JSON text
#   through a bare message handler that reads the bytes out with simdjson and
#   answers their count;
#   that text to its bytes in one process: the bridge's parser against
#   simdjson, each a fresh parser.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QM_BENCH_UNDER_XVFB:-}" != 1 ]; then
  ninja -C "$build" -j3 shell_first_paint shell_invoke_bench >/dev/null
  # The session bus and the accessibility daemon talk on both streams.
  quiet() { grep -v -e "^dbus-daemon" -e "SpiRegistry" || true; }
  QM_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$here/run.sh" "$build" \
    2> >(quiet >&2) | quiet
  exit
fi

source "$here/../lib/paired.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shell_window() { timeout 60 "$build/bin/shell_first_paint" shell > /dev/null; }
bare_webkit() { timeout 60 "$build/bin/shell_first_paint" bare > /dev/null; }
echo "start to first paint, whole processes (shell window / bare WebKitGTK window)"
paired_run shell/first-paint shell_window bare_webkit

timeout 600 "$build/bin/shell_invoke_bench" "$PAIRS" > "$work/invoke"
pairs_of() { awk -v k="$1" '$1 == k { print $2, $3 }' "$work/invoke"; }
echo "command round trip from the page, per call in batches of 100 (ours / bare WebKit message)"
paired_times shell/round-trip-sync sync_command bare_message < <(pairs_of sync)
paired_times shell/round-trip-task task_command bare_message < <(pairs_of task)
echo "10 MiB bytes argument from the page (invoke / bare handler reading it with simdjson)"
paired_times shell/bytes-10MiB invoke bare_handler < <(pairs_of bytes)
echo "that call's JSON text to its 10 MiB of bytes, in one process (our call parser / simdjson)"
paired_times shell/parse-bytes-10MiB call_parser simdjson < <(pairs_of parse)
