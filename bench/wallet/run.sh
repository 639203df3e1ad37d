#!/usr/bin/env bash
# Wallet benchmarks:
#   unlock, library call against library call in one process, alternated:
#   ours (Argon2id + AES-256-GCM + key check) against libargon2's Argon2id
#   alone with the same parameters (v19, 2 passes, 19,456 KiB, 1 lane,
#   32 bytes, 16-byte salt), the call Debian's argon2 tool makes. The tool
#   itself is no fair counterpart as a whole process: every run of it hashes
#   and then verifies, two derivations to our one;
#   create (phrase, derivation, encryption, store write with fsync): no outside
#   counterpart, so an absolute figure only;
#   personal_sign, eth_signTypedData_v4 (through the provider), a type-2
#   transaction signature, and a whole send (eth_sendTransaction: nonce,
#   estimate, fees, signature, broadcast) to ganache, against ethers in Node on
#   the same inputs (tools/node-tests/wallet-bench.mjs). Each side is a whole
#   process doing one untimed call and then N timed ones, the processes
#   alternated A B A B; each prints its calls' times and the pair's figures
#   are the two batches' mean per call. Timing the calls rather than the
#   processes keeps start-up out: Node's start-up and the loading of ethers
#   take longer than a few hundred signatures, so a whole-process ratio would
#   measure start-up, not signing, and no use of the wallet signs in a fresh
#   process. Batches in separate processes still alternate, so drift of the
#   machine falls on both alike.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh; SIGN_CALLS, default
#                               100, and SEND_CALLS, default 20, per batch)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/wallet_bench"
ninja -C "$build" -j3 wallet_bench >/dev/null
node_tests="$(dirname "$0")/../../tools/node-tests"
[ -d "$node_tests/node_modules/ethers" ] && [ -d "$node_tests/node_modules/ganache" ] ||
  { echo "run tools/setup.sh (npm ci in tools/node-tests)" >&2; exit 1; }
sign_calls=${SIGN_CALLS:-100}
send_calls=${SEND_CALLS:-20}
work=$(mktemp -d)
ganache_pid=""
cleanup() {
  if [ -n "$ganache_pid" ]; then
    kill "$ganache_pid" 2>/dev/null || true
    wait "$ganache_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" store "$work/wallet.enc.json"
echo "unlock, library calls in one process (ours / libargon2's Argon2id)"
"$bench" unlock "$work/wallet.enc.json" $((PAIRS + 1)) > "$work/unlock.pairs"
paired_times wallet/unlock ours_unlock argon2id_hash_raw < "$work/unlock.pairs"

echo "create: phrase + derivation + encryption + store write with fsync, in one process"
mkdir "$work/create"
"$bench" create $((PAIRS + 1)) "$work/create" > "$work/create.times"
solo_times wallet/create < "$work/create.times"

# Mean of N call times (ns a line) on stdin; anything but N positive numbers
# (a side that failed or stopped early) stops the run.
batch_mean() {  # N
  awk -v n="$1" '
    $0 ~ /^[0-9]+$/ && $1 > 0 { sum += $1; count++; next }
    { bad = 1 }
    END {
      if (bad || count != n) { printf "wallet bench: expected %d call times, got %d\n", n, count > "/dev/stderr"; exit 1 }
      printf "%.0f\n", sum / n
    }'
}

# PAIRS + 1 alternated batches (the first pair is the warm-up) -> "ours ethers" lines.
batches() {  # N ARGS... (after the mode's N)
  local n=$1 i ours ethers
  shift
  for ((i = 0; i <= PAIRS; i++)); do
    ours=$("$bench" "${mode_args[@]}" "$n" "$@" | batch_mean "$n")
    ethers=$(node "$node_tests/wallet-bench.mjs" "${mode_args[@]}" "$n" "$@" | batch_mean "$n")
    echo "$ours $ethers"
  done
}

echo "signing, mean per call over batches of $sign_calls (ours through the provider or signing layer / ethers)"
for mode in personal_sign typed_data tx_sign; do
  mode_args=("$mode")
  batches "$sign_calls" > "$work/$mode.pairs"
  paired_times "wallet/$mode" ours ethers < "$work/$mode.pairs"
done

# ganache on a free loopback port, its chain id the wallet's default.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
node "$node_tests/node_modules/ganache/dist/node/cli.js" --server.host 127.0.0.1 --server.port "$port" \
  --chain.chainId 421614 --wallet.mnemonic "test test test test test test test test test test test junk" \
  --logging.quiet >"$work/ganache.log" 2>&1 &
ganache_pid=$!
url="http://127.0.0.1:$port"
ready=""
for _ in $(seq 300); do
  if curl -s -m 1 -H 'Content-Type: application/json' \
    -d '{"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]}' "$url" | grep -q '"0x66eee"'; then
    ready=1
    break
  fi
  kill -0 "$ganache_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || { echo "ganache did not start:" >&2; cat "$work/ganache.log" >&2; exit 1; }

echo "send to ganache, mean per call over batches of $send_calls (ours eth_sendTransaction / ethers Wallet.sendTransaction)"
mode_args=(send)
batches "$send_calls" "$url" > "$work/send.pairs"
paired_times wallet/send ours ethers < "$work/send.pairs"
