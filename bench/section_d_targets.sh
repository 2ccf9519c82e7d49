#!/bin/sh
# Section D's speed and memory on the cases that bound it, in one run, each in a process of its
# own (wall time, CPU time, peak resident memory from /usr/bin/time):
#   - the whole --multilevel run on 10^5 effects in nested studies (ultrametric tree), one thread;
#   - the fit of 10^5 and of 10^6 effects (nested; and 1% of studies spanning species), one BLAS
#     thread and every core;
#   - Moura et al.'s fit and leave-one-species-out refits, one thread; those of 3·10^4 effects on
#     about 10^4 species on THREADS threads;
#   - 20 000 effects with 3 826 studies spanning close relatives, the whole run;
#   - 1 000 trees of 10^4 tips, sections B and C alone and with --multilevel, on THREADS threads
#     and (sections B and C) on one;
#   - 50 000 one-study groups on 65 536 tips, and the 500-level moderator beside metafor
#     (bench/many_groups.py, bench/many_levels.py).
# Usage: bench/section_d_targets.sh [build directory, default build] [threads, default nproc]
#                                   [work directory, default $TMPDIR/sylvara-targets]
# The generated data (about 1 GB) are kept in the work directory for the next run.
set -e
build=${1:-build}
threads=${2:-$(nproc)}
work=${3:-${TMPDIR:-/tmp}/sylvara-targets}
here=$(dirname "$0")
program="$build/sylvara"
ml="$build/bench/multilevel"
loo="$build/bench/leave_one_out"
gen="$build/bench/generate_trees"
mkdir -p "$work"

measure() {  # label, command...
  label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" ||
    { echo "$label: failed"; cat "$work/err.txt"; return 0; }
  read -r wall user sys peak < "$work/time.txt"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v a="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%-58s %8s s wall %8.1f s CPU %7.0f MiB   load %s\n", l, w, u + s, p / 1024, a }'
}

echo "== $(date -u '+%Y-%m-%d %H:%M') on $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ! -s "$work/d5.csv" ]; then
  "$ml" --effects 100000 --nested --ultrametric --write "$work/t5.nwk" "$work/d5.csv" > /dev/null
fi
measure "whole --multilevel run, 10^5 nested, 1 thread" \
  env OPENBLAS_NUM_THREADS=1 "$program" --no-wait --no-report --quiet --multilevel --threads 1 \
  "$work/t5.nwk" "$work/d5.csv"
for shape in --nested ""; do
  for blas in 1 "$threads"; do
    measure "fit, 10^5 ${shape:-1% spanning}, $blas BLAS threads" \
      env OPENBLAS_NUM_THREADS=$blas "$ml" --effects 100000 $shape
    sed 's/^/    /' "$work/out.txt" | head -2
    measure "fit, 10^6 ${shape:-1% spanning}, $blas BLAS threads" \
      env OPENBLAS_NUM_THREADS=$blas "$ml" --effects 1000000 $shape
    sed 's/^/    /' "$work/out.txt" | head -2
  done
done
moura="$here/../tests/data/multilevel_moura"
measure "Moura et al.: fit and leave-one-species-out, 1 thread" \
  env OPENBLAS_NUM_THREADS=1 "$loo" "${moura}_tree.nwk" "${moura}_data.csv" --threads 1 \
  --species-only
sed 's/^/    /' "$work/out.txt" | head -3
if [ ! -s "$work/loo.csv" ]; then
  "$ml" --effects 30000 --nested --write "$work/loo.nwk" "$work/loo.csv" > /dev/null
fi
measure "leave-one-species-out, 3·10^4 effects, $threads threads" \
  env OPENBLAS_NUM_THREADS=1 "$loo" "$work/loo.nwk" "$work/loo.csv" --threads "$threads" \
  --species-only
sed 's/^/    /' "$work/out.txt" | head -3
if [ ! -s "$work/rel.csv" ]; then
  "$ml" --effects 20000 --spanning 3826 --relatives --write "$work/rel.nwk" "$work/rel.csv" \
    > /dev/null
fi
measure "whole --multilevel run, 20 000 effects, 3 826 spanning relatives" \
  "$program" --no-wait --no-report --quiet --multilevel "$work/rel.nwk" "$work/rel.csv"
if [ ! -s "$work/s1k_10k.nex" ]; then
  "$gen" --trees 1000 --tips 10000 --groups 10 --stream 2 "$work/s1k_10k.nex" "$work/s1k_10k.txt"
fi
for t in "$threads" 1; do
  measure "1 000 trees × 10^4 tips, sections B and C, $t threads" \
    env OPENBLAS_NUM_THREADS=1 "$program" --no-wait --no-report --quiet --trees all --threads "$t" \
    "$work/s1k_10k.nex" "$work/s1k_10k.txt"
done
measure "1 000 trees × 10^4 tips, --multilevel, $threads threads" \
  env OPENBLAS_NUM_THREADS=1 "$program" --no-wait --no-report --quiet --trees all --multilevel \
  --threads "$threads" "$work/s1k_10k.nex" "$work/s1k_10k.txt"
python3 "$here/many_groups.py" --binary "$program" --work "$work"
python3 "$here/many_levels.py" --build "$build" --r
echo "== end; load $(cut -d' ' -f1-3 /proc/loadavg)"
