#!/usr/bin/env bash
# Shell benchmarks under Xvfb: start to first paint against a bare WebKitGTK
# window, command round trips, and a 10 MB argument against a plain JSON parse.
set -euo pipefail
build=$(realpath "${1:-build}")
for exe in shell_first_paint shell_invoke_bench; do
  if [ ! -x "$build/bin/$exe" ]; then
    echo "missing $build/bin/$exe: ninja -C $build $exe" >&2
    exit 1
  fi
done
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  "$1/bin/shell_first_paint"
  "$1/bin/shell_invoke_bench"
' bench "$build" 2> >(grep -v -e "^dbus-daemon" -e "SpiRegistry" >&2)
