# Side-by-side load for the router's benchmarks: the two targets of each pair are loaded in turns, the order
# changing every round, so that a machine busy with other work weighs on both alike; the medians of the
# rounds' ratios are printed at the end. Source it, fill URL[target] with each target's URL, then
#
#   rounds_run "ours theirs label" ...
#
# Uses ROOT, ROUNDS (3), DURATION (5s), CONNS (wrk -c, 64) and CPUS_WRK (wrk's CPUs). wrk runs with two
# threads.
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5s}"
CONNS="${CONNS:-64}"
declare -A URL

# wrk for DURATION against a target; prints "<requests/s> <p99 ms> <non-2xx + socket errors>".
rounds_measure() {
  local out
  out=$(taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d"$DURATION" --latency "${URL[$1]}")
  python3 "$ROOT/bench/wrk_summary.py" <<<"$out"
}
rounds_ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
rounds_median() {
  printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'
}

rounds_run() {
  local -A tput p99r
  local round pair ours theirs label t p a b
  for round in $(seq "$ROUNDS"); do
    printf '\nround %s\n%-48s %11s %9s %11s %9s %7s %7s\n' "$round" pair "ours req/s" "p99 ms" \
      "their req/s" "p99 ms" tput p99
    for pair in "$@"; do
      read -r ours theirs label <<<"$pair"
      if ((round % 2)); then
        a=($(rounds_measure "$ours"))
        b=($(rounds_measure "$theirs"))
      else
        b=($(rounds_measure "$theirs"))
        a=($(rounds_measure "$ours"))
      fi
      ((a[2] + b[2] == 0)) || echo "errors: $ours ${a[2]}, $theirs ${b[2]}" >&2
      t=$(rounds_ratio "${a[0]}" "${b[0]}") p=$(rounds_ratio "${a[1]}" "${b[1]}")
      tput[$label]="${tput[$label]:-} $t" p99r[$label]="${p99r[$label]:-} $p"
      printf '%-48s %11s %9s %11s %9s %7s %7s\n' "$ours/$theirs ($label)" "${a[0]}" "${a[1]}" "${b[0]}" \
        "${b[1]}" "$t" "$p"
    done
  done
  printf '\nmedians of %s rounds\n%-48s %7s %7s\n' "$ROUNDS" ratio tput p99
  for pair in "$@"; do
    read -r ours theirs label <<<"$pair"
    printf '%-48s %7s %7s\n' "$ours/$theirs ($label)" "$(rounds_median ${tput[$label]})" \
      "$(rounds_median ${p99r[$label]})"
  done
}
