#!/bin/sh
# Section D's REML fit on simulated data (bench/multilevel.cpp), each size in its own process:
# trees ultrametric and not, 1-5 effects per species, studies nested in species but 1% more that
# span two or three species. Fit and profile intervals are timed separately, peak memory is the
# process's. Then metafor's rma.mv on the same data at 500, 1000 and 2000 effects, one BLAS
# thread for both. Usage: bench/multilevel.sh [build directory, default build] [--no-r]
set -e
build=${1:-build}
bin="$build/bench/multilevel"
[ -x "$bin" ] || bin="$build/multilevel"
here=$(dirname "$0")
export OPENBLAS_NUM_THREADS=1
for k in 1000 10000 100000; do
  "$bin" --effects $k --intervals
  "$bin" --effects $k --intervals --ultrametric
done
"$bin" --effects 1000000
"$bin" --effects 1000000 --ultrametric
[ "$2" = "--no-r" ] && exit 0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for k in 500 1000 2000; do
  "$bin" --effects $k --write "$scratch/tree.nwk" "$scratch/data.csv"
  Rscript "$here/multilevel_rma.R" "$scratch/tree.nwk" "$scratch/data.csv"
done
