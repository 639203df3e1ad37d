#!/usr/bin/env bash
# Tests of paired.sh: the figures from known times, the warm-up pair left out,
# the alternation and hooks of a run, and refusals of too few or broken runs.
set -uo pipefail
source "$(dirname "$0")/paired.sh"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# name | input lines (";" between lines) | expected first line of the output
while IFS='|' read -r name input want; do
  got=$(tr ';' '\n' <<<"$input" | paired_times t/x A B 2>/dev/null | head -1)
  [ "$got" = "$want" ] || fail "$name: got '$got', want '$want'"
done <<'CASES'
odd count, warm-up outlier left out|9000 1;1 2;3 4;2 1;5 5;6 3|RATIO t/x: median 1.00 (min 0.50, max 2.00) over 5 pairs
even count takes the mean of the middle two|1 1;1 4;1 2;3 4;1 1;2 1;4 1|RATIO t/x: median 0.88 (min 0.25, max 4.00) over 6 pairs
fractional nanoseconds|1 1;1.5 1;3 2;1.5e3 1e3;15 10;0.75 0.5|RATIO t/x: median 1.50 (min 1.50, max 1.50) over 5 pairs
CASES

while IFS='|' read -r name input; do
  if tr ';' '\n' <<<"$input" | paired_times t/x A B >/dev/null 2>&1; then fail "$name: accepted"; fi
done <<'CASES'
four pairs after the warm-up|1 1;1 1;1 1;1 1;1 1
a zero time|1 1;1 1;1 0;1 1;1 1;1 1
a missing field|1 1;1 1;1;1 1;1 1;1 1
text instead of a time|1 1;1 1;1 x;1 1;1 1;1 1
CASES

out=$(mktemp)
trap 'rm -f "$out"' EXIT
solo_times t/solo < <(printf '%s\n' 9e9 3e6 1e6 2e6 5e6 4e6) >"$out"
got=$(cat "$out")
[ "$got" = "TIME t/solo: median 3.000 ms (min 1.000 ms, max 5.000 ms) over 5 runs" ] || fail "solo: got '$got'"
[ "$PAIRED_MEDIAN" = 3000000 ] || fail "solo median variable: '$PAIRED_MEDIAN'"

# A run: A B A B with the hooks around each side, the warm-up pair included.
log=""
side_a() { log+="A "; }
side_b() { log+="B "; }
pre() { log+="<$1 "; }
post() { log+="$1> "; }
PAIRS=5 paired_run --before pre --after post t/run side_a side_b >/dev/null
want=$(for _ in 1 2 3 4 5 6; do printf '<a A a> <b B b> '; done)
[ "$log" = "$want" ] || fail "alternation: got '$log'"

# Wall times wrap each run: a sleep is never shorter than asked.
nap_a() { sleep 0.05; }
nap_b() { sleep 0.1; }
PAIRS=5 paired_run t/sleep nap_a nap_b >/dev/null
awk -v a="$PAIRED_MEDIAN_A" -v b="$PAIRED_MEDIAN_B" 'BEGIN { exit !(a >= 5e7 && b >= 1e8) }' ||
  fail "sleep times: $PAIRED_MEDIAN_A $PAIRED_MEDIAN_B ns"

# A failing side or hook stops the comparison; so does PAIRS below 5.
broken() { false; }
err=$(PAIRS=5 paired_run t/fail side_a broken 2>&1 >/dev/null) && fail "failing side accepted"
[[ "$err" == *"broken failed (status 1)"* ]] || fail "failing side message: '$err'"
PAIRS=5 paired_run --after broken t/fail side_a side_b >/dev/null 2>&1 && fail "failing hook accepted"
PAIRS=4 paired_run t/few side_a side_b >/dev/null 2>&1 && fail "PAIRS=4 accepted"
PAIRS=x solo_run t/few side_a >/dev/null 2>&1 && fail "PAIRS=x accepted"

[ "$failed" = 0 ] && echo "paired.sh: all cases pass"
exit "$failed"
