# Paired timing for every area's run.sh (sourced, not run).
#
# The two sides of a comparison run alternately, A B A B ..., one warm-up pair
# first (not counted) and then PAIRS counted pairs (7 unless set, at least 5),
# so drift of the machine (caches, clock speed, other load) falls on both
# alike. Each run's wall time is taken around that run alone, and the figure
# is the median of the per-pair ratios A/B with their spread:
#   RATIO <area>/<what>: median 0.93 (min 0.88, max 1.02) over 7 pairs
#     A median 12.300 ms, B median 13.200 ms
#
#   paired_run [--before FN] [--after FN] LABEL A B
#       A and B are commands without arguments (usually functions of the
#       calling script). FN runs untimed before/after each run with the side,
#       "a" or "b", as its argument (clean-up, output checks). A side fails
#       when its last command fails (`set -e` does not reach into it: chain
#       with &&); a failed run or hook stops the comparison with status 1.
#   paired_times LABEL A_NAME B_NAME < lines "A B"
#       the same figures from times taken elsewhere (a library call against a
#       library call in one process, alternated there); the first line is the
#       warm-up pair. Times are in nanoseconds.
#   solo_run [--before FN] [--after FN] LABEL CMD
#   solo_times LABEL < lines "T"
#       absolute figures of work that has no fair outside counterpart:
#   TIME <area>/<what>: median 12.300 ms (min 11.900 ms, max 13.000 ms) over 7 runs
#
# After each figure PAIRED_MEDIAN_A and PAIRED_MEDIAN_B (or PAIRED_MEDIAN for
# solo figures) hold the medians in nanoseconds.
#
# The clock is bash's EPOCHREALTIME (microseconds): reading it forks nothing,
# whereas `date +%s%N` would add a fork and exec to every run it timed.

: "${PAIRS:=7}"

# Wall time of one run of "$1" in nanoseconds, into _paired_took.
_paired_time() {
  local t0 t1 rc=0
  t0=${EPOCHREALTIME/[.,]/}
  "$1" || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  if ((rc != 0)); then
    echo "paired: $1 failed (status $rc)" >&2
    return 1
  fi
  _paired_took=$(((10#$t1 - 10#$t0) * 1000))
}

_paired_hook() {  # FN SIDE
  [ -z "$1" ] && return 0
  "$1" "$2" || { echo "paired: $1 $2 failed" >&2; return 1; }
}

_paired_check_count() {
  if ! [[ "$PAIRS" =~ ^[0-9]+$ ]] || ((PAIRS < 5)); then
    echo "paired: PAIRS must be a whole number of at least 5 (is '$PAIRS')" >&2
    return 1
  fi
}

# Prints LINES back when each holds FIELDS positive numbers; a malformed line
# stops the figure (a half-written or failed run must not vanish from it).
_paired_valid() {  # FIELDS LABEL LINES...
  local fields=$1 label=$2
  shift 2
  [ $# -eq 0 ] && return 0
  printf '%s\n' "$@" | awk -v f="$fields" -v label="$label" '
    {
      ok = NF == f
      for (i = 1; ok && i <= NF; i++)
        ok = $i ~ /^[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?$/ && $i + 0 > 0
      if (!ok) { printf "paired: %s: not a line of %d times: \"%s\"\n", label, f, $0 > "/dev/stderr"; exit 1 }
      print
    }'
}

# Numbers on stdin -> "median min max count" (median of an even count: the
# mean of the two middle values).
_paired_spread() {
  sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) exit 1
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.17g %.17g %.17g %d\n", m, v[1], v[NR], NR
    }'
}

# Nanoseconds as a readable figure.
_paired_fmt() {
  awk -v t="$1" 'BEGIN { if (t >= 1e10) printf "%.3f s", t / 1e9; else printf "%.3f ms", t / 1e6 }'
}

# Parses --before/--after; sets _paired_before, _paired_after, _paired_shift.
_paired_opts() {
  _paired_before="" _paired_after="" _paired_shift=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --before) _paired_before=$2 ;;
      --after) _paired_after=$2 ;;
      *) return 0 ;;
    esac
    shift 2
    _paired_shift=$((_paired_shift + 2))
  done
}

paired_times() {  # LABEL A_NAME B_NAME < "A B" lines, warm-up first
  local label=$1 name_a=$2 name_b=$3 lines counted med lo hi n
  mapfile -t lines
  counted=$(_paired_valid 2 "$label" "${lines[@]:1}") || return 1
  n=$(printf '%s' "$counted" | grep -c . || true)
  if ((n < 5)); then
    echo "paired: $label: $n valid pairs after the warm-up, at least 5 are needed" >&2
    return 1
  fi
  read -r med lo hi n < <(awk '{ printf "%.17g\n", $1 / $2 }' <<<"$counted" | _paired_spread)
  read -r PAIRED_MEDIAN_A _ < <(awk '{ print $1 }' <<<"$counted" | _paired_spread)
  read -r PAIRED_MEDIAN_B _ < <(awk '{ print $2 }' <<<"$counted" | _paired_spread)
  printf 'RATIO %s: median %.2f (min %.2f, max %.2f) over %d pairs\n' "$label" "$med" "$lo" "$hi" "$n"
  printf '  %s median %s, %s median %s\n' "$name_a" "$(_paired_fmt "$PAIRED_MEDIAN_A")" \
    "$name_b" "$(_paired_fmt "$PAIRED_MEDIAN_B")"
}

paired_run() {  # [--before FN] [--after FN] LABEL A B
  _paired_opts "$@"
  shift "$_paired_shift"
  local label=$1 a=$2 b=$3 before=$_paired_before after=$_paired_after i ta tb out=()
  _paired_check_count || return 1
  for ((i = 0; i <= PAIRS; i++)); do
    _paired_hook "$before" a || return 1
    _paired_time "$a" || return 1
    ta=$_paired_took
    _paired_hook "$after" a || return 1
    _paired_hook "$before" b || return 1
    _paired_time "$b" || return 1
    tb=$_paired_took
    _paired_hook "$after" b || return 1
    out+=("$ta $tb")
  done
  paired_times "$label" "$a" "$b" < <(printf '%s\n' "${out[@]}")
}

solo_times() {  # LABEL < one time a line, warm-up first
  local label=$1 lines counted med lo hi n
  mapfile -t lines
  counted=$(_paired_valid 1 "$label" "${lines[@]:1}") || return 1
  n=$(printf '%s' "$counted" | grep -c . || true)
  if ((n < 5)); then
    echo "paired: $label: $n valid runs after the warm-up, at least 5 are needed" >&2
    return 1
  fi
  read -r med lo hi n < <(_paired_spread <<<"$counted")
  PAIRED_MEDIAN=$med
  printf 'TIME %s: median %s (min %s, max %s) over %d runs\n' "$label" "$(_paired_fmt "$med")" \
    "$(_paired_fmt "$lo")" "$(_paired_fmt "$hi")" "$n"
}

solo_run() {  # [--before FN] [--after FN] LABEL CMD
  _paired_opts "$@"
  shift "$_paired_shift"
  local label=$1 cmd=$2 before=$_paired_before after=$_paired_after i out=()
  _paired_check_count || return 1
  for ((i = 0; i <= PAIRS; i++)); do
    _paired_hook "$before" a || return 1
    _paired_time "$cmd" || return 1
    _paired_hook "$after" a || return 1
    out+=("$_paired_took")
  done
  solo_times "$label" < <(printf '%s\n' "${out[@]}")
}
