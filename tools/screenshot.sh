#!/usr/bin/env bash
# Starts the program with the stand-in nodes and the development chain, puts
# two approved releases into the catalogue, starts it again and writes a PNG
# of its main window once both nodes show as live. Run inside an X server
# (make screenshot wraps it in xvfb-run).
# Usage: screenshot.sh BUILD_DIR OUT.png
set -euo pipefail
bin=$(cd "$1/bin" && pwd)
contracts=$(cd "$1/contracts" && pwd)
tools=$(cd "$(dirname "$0")" && pwd)
out=$2
home=$(mktemp -d)
pid=""
chain=""
stop_program() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    # The program stops its nodes on the way out; give it the time it takes.
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_program
  [ -n "$chain" ] && kill "$chain" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# The nodes' ports are shared with the daemon tests: take the same lock.
exec 9>/tmp/quillmarsh-daemon-ports.lock
flock 9

# The development chain; the program hands its settings to the page.
node "$tools/chain/devchain.mjs" --contracts "$contracts" >"$home/chain.json" &
chain=$!
for _ in $(seq 1 600); do [ -s "$home/chain.json" ] && break; sleep 0.1; done
node -e '
  const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  require("fs").writeFileSync(process.argv[2], JSON.stringify({ rpcUrls: [c.url], contracts: c.contracts }));
' "$home/chain.json" "$home/deployment.json"
export QM_DEPLOYMENT="$home/deployment.json"

start_program() {
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" "$bin/quillmarsh" >>"$home/out" 2>&1 &
  pid=$!
}
nodes_live() {
  for _ in $(seq 1 600); do
    if curl -s -o /dev/null -X POST http://127.0.0.1:15001/api/v0/id && curl -sf -o /dev/null http://127.0.0.1:15101/ceramic/liveness; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# A first start brings up the Ceramic node, which takes the releases.
start_program
nodes_live || { echo "screenshot: the nodes did not come up" >&2; cat "$home/out" >&2; exit 1; }
rpc=$(node -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).url' "$home/chain.json")
ledger=$(node -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).contracts.moderationLedger' "$home/chain.json")
model=$(node -p 'require(process.argv[1]).release' "$tools/../frontend/src/ceramic/model-ids.json")
i=0
for release in '{"artist":"Marsh Quartet","album":"Reed Songs","tags":["jazz","live"]}' \
               '{"artist":"Lowland Choir","album":"Tidewater","format":"MP3 320","tags":["choral"]}'; do
  i=$((i + 1))
  fields=$(node -p 'JSON.stringify({ ...JSON.parse(process.argv[1]), cid: "bafyscreenshot" + process.argv[2], manifest: "bafkscreenshot" + process.argv[2] })' "$release" "$i")
  QM_CONTRACTS_DIR="$contracts" node "$tools/chain/catalogue-release.mjs" --ceramic http://127.0.0.1:15101 --model "$model" \
    --uploader-key 0x5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a \
    --fields "$fields" --rpc "$rpc" --ledger "$ledger" >/dev/null
done
stop_program

start_program
win=""
for _ in $(seq 1 300); do
  win=$(xdotool search --onlyvisible --name '^Quillmarsh$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "screenshot: the main window did not show" >&2; cat "$home/out" >&2; exit 1; }
# Both nodes answer, then one more round of the page's status reads.
nodes_live || true
sleep 4
mkdir -p "$(dirname "$out")"
import -window "$win" "$out"
echo "screenshot: wrote $out"
