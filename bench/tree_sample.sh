#!/bin/sh
# Section E on posterior-like samples (trees on one tip set that share the shape of one random
# Yule tree, each with branch lengths of its own and 1% of its tips swapped; ultrametric; effect
# sizes with a phylogenetic signal; written as samplers write them, NEXUS with a TRANSLATE
# table): 1 000 trees of 10^3 tips, 1 000 of 10^4, 100 of 10^5; sections B and C, and with
# --multilevel; wall time, CPU time (user + system), peak memory and the machine's one-minute
# load average as the run starts, on all cores, 8, 4 and one thread. Efficiency is
# T1 / (threads · T), with T1 the one-thread wall time; on a shared machine compare runs of
# similar load. The first 100 trees of the 10^4 sample show that memory does not grow with the
# number of trees.
# Usage: bench/tree_sample.sh [build directory, default build] [work directory] [threads ...]
# The samples (about 1 GB) are written once into the work directory and kept there.
set -e
build=${1:-build}
work=${2:-${TMPDIR:-/tmp}/sylvara-tree-sample}
gen="$build/bench/generate_trees"
[ -x "$gen" ] || gen="$build/generate_trees"
program="$build/sylvara"
cores=$(nproc)
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
counts=${*:-"$cores 8 4 1"}
mkdir -p "$work"

sample() {  # name, trees, tips, stream
  if [ ! -s "$work/$1.nex" ]; then
    "$gen" --trees "$2" --tips "$3" --groups 10 --stream "$4" "$work/$1.nex" "$work/$1.txt"
  fi
}
sample s1k_1k 1000 1000 1
sample s1k_10k 1000 10000 2
sample s100_100k 100 100000 3

modes="plain"
if "$program" --help | grep -q -- --multilevel; then
  modes="plain multilevel"
fi

printf '%-22s %-11s %8s %9s %9s %12s %6s\n' "sample" "analysis" "threads" "wall (s)" "CPU (s)" \
  "peak (MiB)" "load"
measure() {  # label, mode, threads, trees option, name
  extra=""
  [ "$2" = multilevel ] && extra="--multilevel"
  load=$(cut -d' ' -f1 /proc/loadavg)
  if /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$program" --no-report --no-wait \
    --trees "$4" --threads "$3" $extra "$work/$5.nex" "$work/$5.txt" >"$work/out.txt" \
    2>"$work/err.txt"; then
    read -r wall user system rss <"$work/time.txt"
    awk -v l="$1" -v m="$2" -v t="$3" -v w="$wall" -v c="$user" -v s="$system" -v r="$rss" \
      -v a="$load" 'BEGIN { printf "%-22s %-11s %8d %9.2f %9.2f %12.1f %6.2f\n", l, m, t, w,
      c + s, r / 1024, a }'
  else
    printf '%-22s %-11s %8d  stopped: %s\n' "$1" "$2" "$3" "$(tail -n 1 "$work/err.txt")"
  fi
}
for mode in $modes; do
  for threads in $counts; do
    measure "1000 x 10^3" "$mode" "$threads" all s1k_1k
    measure "1000 x 10^4" "$mode" "$threads" all s1k_10k
    measure "100 x 10^5" "$mode" "$threads" all s100_100k
  done
  measure "100 x 10^4 (first)" "$mode" "$cores" 100 s1k_10k
done
