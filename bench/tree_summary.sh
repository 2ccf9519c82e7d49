#!/bin/sh
# Times a run's tree steps (read, draw, summary, ultrametric copy, attaching the data) on
# generated trees of 10^3 .. 10^5 tips: random Yule trees, exactly ultrametric ones with
# polytomies, and caterpillars of up to 2 000 tips (their drawing grows with the square of
# their size). Where the program is built, the whole run is timed as well.
# Usage: bench/tree_summary.sh [build directory, default build]
set -e
build=${1:-build}
find_bin() {
  for b in "$build/bench/$1" "$build/$1"; do
    if [ -x "$b" ]; then echo "$b"; return; fi
  done
  echo "bench/tree_summary.sh: $1 is not built in $build" >&2
  exit 1
}
gen=$(find_bin generate_data)
summary=$(find_bin tree_summary)
program=""
[ -x "$build/sylvara" ] && program="$build/sylvara"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # label, generator options...
  label=$1
  shift
  "$gen" "$@" "$work/tree.nwk" "$work/data.txt"
  printf '%-24s ' "$label"
  "$summary" "$work/tree.nwk" "$work/data.txt"
  if [ -n "$program" ]; then
    start=$(date +%s.%N)
    "$program" --no-wait --no-report "$work/tree.nwk" "$work/data.txt" >/dev/null 2>&1 ||
      echo "  (the run ended with an error)"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%-24s whole run %.3f s\n", "", b - a }'
  fi
}

for k in 1000 10000 100000; do
  run "yule $k" --tips "$k" --stream 1
  run "ultrametric $k" --tips "$k" --stream 1 --ultrametric --polytomy 0.1
done
for k in 500 2000; do
  run "caterpillar $k" --tips "$k" --stream 1 --shape caterpillar --ultrametric
done
