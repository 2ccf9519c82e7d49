#!/bin/sh
# Section D's fit by average-information steps beside the derivative-free search it falls back
# to, in one run on one BLAS thread: bench/multilevel (simulated data, studies nested in species
# or 1% of them spanning two or three species) with and without --search, the four profile
# intervals and the test of the phylogeny included up to 10^5 effects; the fit alone at 10^6;
# the Moura et al. data's fit and leave-one-species-out refits (bench/leave_one_out) on one
# thread, and those of 3·10^4 effects on about 10^4 species on THREADS threads.
# Usage: bench/fit_methods.sh [build directory, default build] [threads, default 15]
set -e
build=${1:-build}
threads=${2:-15}
here=$(dirname "$0")
bin="$build/bench/multilevel"
loo="$build/bench/leave_one_out"
export OPENBLAS_NUM_THREADS=1
uptime
for k in 10000 100000; do
  for shape in --nested ""; do
    for method in "" --search; do
      "$bin" --effects $k $shape --intervals $method
    done
  done
done
for shape in --nested ""; do
  for method in "" --search; do
    "$bin" --effects 1000000 $shape $method
  done
done
moura="$here/../tests/data/multilevel_moura"
for method in "" --search; do
  "$loo" "${moura}_tree.nwk" "${moura}_data.csv" --threads 1 --species-only $method
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for shape in --nested ""; do
  "$bin" --effects 30000 $shape --write "$scratch/tree.nwk" "$scratch/data.csv" > /dev/null
  for method in "" --search; do
    "$loo" "$scratch/tree.nwk" "$scratch/data.csv" --threads "$threads" --species-only $method
  done
done
uptime
