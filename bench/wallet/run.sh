#!/usr/bin/env bash
# Wallet benchmarks:
#   unlock, library call against library call in one process, alternated:
#   ours (Argon2id + AES-256-GCM + key check) against libargon2's Argon2id
#   alone with the same parameters (v19, 2 passes, 19,456 KiB, 1 lane,
#   32 bytes, 16-byte salt), the call Debian's argon2 tool makes. The tool
#   itself is no fair counterpart as a whole process: every run of it hashes
#   and then verifies, two derivations to our one;
#   create (phrase, derivation, encryption, store write with fsync): no outside
#   counterpart, so an absolute figure only.
# usage: run.sh BUILD_DIR      (PAIRS as in lib/paired.sh)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
source "$(dirname "$0")/../lib/paired.sh"
bench="$build/bin/wallet_bench"
ninja -C "$build" -j3 wallet_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" store "$work/wallet.enc.json"
echo "unlock, library calls in one process (ours / libargon2's Argon2id)"
"$bench" unlock "$work/wallet.enc.json" $((PAIRS + 1)) > "$work/unlock.pairs"
paired_times wallet/unlock ours_unlock argon2id_hash_raw < "$work/unlock.pairs"

echo "create: phrase + derivation + encryption + store write with fsync, in one process"
mkdir "$work/create"
"$bench" create $((PAIRS + 1)) "$work/create" > "$work/create.times"
solo_times wallet/create < "$work/create.times"
