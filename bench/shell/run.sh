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
#   simdjson with one parser kept for every run, as its users keep it;
#   a 10 MiB byte argument in a script line, posted by gateway_http_post to a
#   loopback server, whole processes: qm-invoke --script against the page's
#   call path (the bridge's parser, the same states and handler) in a process
#   set up as the harness is.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QM_BENCH_UNDER_XVFB:-}" != 1 ]; then
  ninja -C "$build" -j3 shell_first_paint shell_invoke_bench qm-invoke shell_page_call_ref >/dev/null
  # The session bus and the accessibility daemon talk on both streams.
  quiet() { grep -v -e "^dbus-daemon" -e "SpiRegistry" || true; }
  QM_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$here/run.sh" "$build" \
    2> >(quiet >&2) | quiet
  exit
fi

source "$here/../lib/paired.sh"
work=$(mktemp -d)
post_server=""
trap '[ -n "$post_server" ] && kill "$post_server" 2>/dev/null; rm -rf "$work"' EXIT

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

# A loopback server that reads a post's body and answers its length.
/usr/bin/python3 -c '
import http.server
class Count(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = str(len(self.rfile.read(int(self.headers["Content-Length"])))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Count)
print(server.server_address[1], flush=True)
server.serve_forever()' > "$work/post-port" &
post_server=$!
for _ in $(seq 100); do [ -s "$work/post-port" ] && break; sleep 0.05; done
post_base="http://127.0.0.1:$(cat "$work/post-port")/qm"
/usr/bin/python3 -c '
import json, random, sys
random.seed(7)
body = list(random.randbytes(10 * 1048576))
print(json.dumps({"cmd": "gateway_http_post", "args": {"url": sys.argv[1], "body": body}}, separators=(",", ":")))
' "$post_base/count" > "$work/line"
mkdir -p "$work/home"
as_harness() {
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" GATEWAY_AUTH_BASE="$post_base" \
    "$@" < "$work/line"
}
harness_line() { as_harness "$build/bin/qm-invoke" --script > "$work/harness.out"; }
page_path() { as_harness "$build/bin/shell_page_call_ref" > "$work/page.out"; }
# Both answer the server's count of 10485760 bytes, alike.
same_answer() {
  local out=$work/harness.out
  [ "$1" = b ] && out=$work/page.out
  grep -q '"status":200' "$out" && grep -q '"body":\[49,48,52,56,53,55,54,48\]' "$out" ||
    { echo "side $1: $(head -c 300 "$out")" >&2; return 1; }
}
echo "10 MiB byte argument in a script line, whole processes (qm-invoke --script / the page's call path)"
paired_run --after same_answer shell/harness-bytes-10MiB harness_line page_path
