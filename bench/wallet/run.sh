#!/usr/bin/env bash
# Wallet benchmarks: unlock (Argon2id + AES-256-GCM + key check) against
# Debian's argon2 tool with the same parameters in the same run, and create
# (phrase, derivation, encryption, store write with fsync); the provider's
# signatures and a whole send to ganache against ethers doing the same in Node.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
bench="$build/bin/wallet_bench"
ninja -C "$build" wallet_bench >/dev/null
command -v argon2 >/dev/null || { echo "argon2 (Debian package argon2) is needed" >&2; exit 1; }
runs=${RUNS:-15}
work=$(mktemp -d)
ganache_pid=""
cleanup() {
  [ -n "$ganache_pid" ] && kill "$ganache_pid" 2>/dev/null && wait "$ganache_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

read -r ours_best ours_median < <("$bench" unlock "$runs")

# The tool's own timing of the hash alone, and its whole process, best of $runs.
# Same parameters: Argon2id v19, 2 passes, 19,456 KiB (-k), 1 lane, 32 bytes, 16-byte salt.
tool_best="" wall_best=""
for _ in $(seq "$runs"); do
  t0=$(date +%s.%N)
  out=$(printf '%s' bench-password-1 | argon2 0123456789abcdef -id -v 13 -t 2 -k 19456 -p 1 -l 32)
  t1=$(date +%s.%N)
  t=$(printf '%s\n' "$out" | awk '/seconds/ { printf "%.3f", $1 * 1000 }')
  w=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) * 1000 }')
  if [ -z "$tool_best" ] || awk -v x="$t" -v y="$tool_best" 'BEGIN { exit !(x < y) }'; then tool_best=$t; fi
  if [ -z "$wall_best" ] || awk -v x="$w" -v y="$wall_best" 'BEGIN { exit !(x < y) }'; then wall_best=$w; fi
done

echo "unlock, best of $runs (ms)"
printf "  ours: Argon2id + AES-256-GCM + key check  %8.3f  (median %.3f)\n" "$ours_best" "$ours_median"
printf "  argon2 tool, hash alone (its own timer)   %8.3f\n" "$tool_best"
printf "  argon2 tool, whole process                %8.3f\n" "$wall_best"
awk -v o="$ours_best" -v r="$tool_best" 'BEGIN { printf "  ratio ours / argon2 hash: %.3f (goal <= 1.1)\n", o / r }'

read -r create_best create_median < <("$bench" create "$runs" "$work")
echo "create: phrase + derivation + encryption + store write with fsync, best of $runs (ms)"
printf "  %.3f  (median %.3f)\n" "$create_best" "$create_median"

# Signatures: ours through the provider (personal_sign, eth_signTypedData_v4)
# and the signing layer (EIP-1559), ethers in Node on the same inputs.
node_tests="$(dirname "$0")/../../tools/node-tests"
[ -d "$node_tests/node_modules/ethers" ] || { echo "run tools/setup.sh (npm ci in tools/node-tests)" >&2; exit 1; }
sign_runs=${SIGN_RUNS:-200}
echo "signing, per operation, best / median of $sign_runs (ms); paired helper not in this tree, plain figures"
for mode in personal_sign typed_data tx_sign; do
  read -r ob om < <("$bench" "$mode" "$sign_runs")
  read -r eb em < <(node "$node_tests/wallet-bench.mjs" "$mode" "$sign_runs")
  printf "  %-14s ours %7.3f / %7.3f   ethers %7.3f / %7.3f   median ratio ours/ethers %.3f\n" \
    "$mode" "$ob" "$om" "$eb" "$em" "$(awk -v a="$om" -v b="$em" 'BEGIN { printf "%.3f", a / b }')"
done

# A whole send (nonce, estimate, fees, signature, broadcast) to ganache on a free loopback port.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
node "$node_tests/node_modules/ganache/dist/node/cli.js" --server.host 127.0.0.1 --server.port "$port" \
  --chain.chainId 421614 --wallet.mnemonic "test test test test test test test test test test test junk" \
  --logging.quiet >/dev/null 2>&1 &
ganache_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -s -m 1 -H 'Content-Type: application/json' -d '{"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]}' "$url" \
    | grep -q 0x66eee && break
  sleep 0.1
done
send_runs=${SEND_RUNS:-30}
read -r ob om < <("$bench" send "$send_runs" "$url")
read -r eb em < <(node "$node_tests/wallet-bench.mjs" send "$send_runs" "$url")
echo "send to ganache, best / median of $send_runs (ms)"
printf "  ours (eth_sendTransaction) %7.3f / %7.3f   ethers Wallet.sendTransaction %7.3f / %7.3f   median ratio %.3f\n" \
  "$ob" "$om" "$eb" "$em" "$(awk -v a="$om" -v b="$em" 'BEGIN { printf "%.3f", a / b }')"
