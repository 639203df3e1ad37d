#!/usr/bin/env bash
# Wallet benchmarks: unlock (Argon2id + AES-256-GCM + key check) against
# Debian's argon2 tool with the same parameters in the same run, and create
# (phrase, derivation, encryption, store write with fsync).
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
bench="$build/bin/wallet_bench"
ninja -C "$build" wallet_bench >/dev/null
command -v argon2 >/dev/null || { echo "argon2 (Debian package argon2) is needed" >&2; exit 1; }
runs=${RUNS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
