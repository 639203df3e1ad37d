#!/usr/bin/env bash
# Front-end benchmarks:
#   start to first paint of the real page (entry script, styles and fonts
#   ready), whole processes: the page in a shell window against a bare
#   WebKitGTK window serving the same embedded files;
#   the entry script's size against the size of its largest dependency (the
#   page's Ethereum library as published), an absolute figure of the build.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QM_BENCH_UNDER_XVFB:-}" != 1 ]; then
  ninja -C "$build" -j2 frontend_page_paint >/dev/null
  quiet() { grep -v -e "^dbus-daemon" -e "SpiRegistry" || true; }
  QM_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$here/run.sh" "$build" \
    2> >(quiet >&2) | quiet
  exit
fi

source "$here/../lib/paired.sh"
shell_page() { timeout 60 "$build/bin/frontend_page_paint" shell > /dev/null; }
bare_page() { timeout 60 "$build/bin/frontend_page_paint" bare > /dev/null; }
echo "start to first paint of the real page, whole processes (shell window / bare WebKitGTK window)"
paired_run frontend/first-paint shell_page bare_page

dist="$here/../../frontend/dist/assets"
entry=$(ls "$dist"/index-*.js | head -n1)
ethers="$here/../../frontend/node_modules/ethers/dist/ethers.min.js"
entry_bytes=$(stat -c %s "$entry")
ethers_bytes=$(stat -c %s "$ethers")
echo "SIZE frontend/entry-script: $entry_bytes bytes; ethers.min.js: $ethers_bytes bytes; ratio $(awk -v a="$entry_bytes" -v b="$ethers_bytes" 'BEGIN { printf "%.3f", a / b }')"
