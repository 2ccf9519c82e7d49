#!/bin/sh
# Section D's leave-one-species-out refits (bench/leave_one_out.cpp) on simulated data from
# bench/multilevel --write: 3·10^4 effects on about 10^4 species (1-5 effects each, 1% of the
# studies spanning species), one BLAS thread, the refits on 8 threads.
# Usage: bench/leave_one_out.sh [build directory, default build] [threads, default 8]
set -e
build=${1:-build}
threads=${2:-8}
bin="$build/bench/leave_one_out"
[ -x "$bin" ] || bin="$build/leave_one_out"
gen="$build/bench/multilevel"
[ -x "$gen" ] || gen="$build/multilevel"
export OPENBLAS_NUM_THREADS=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$gen" --effects 30000 --write "$scratch/tree.nwk" "$scratch/data.csv"
"$bin" "$scratch/tree.nwk" "$scratch/data.csv" --threads "$threads" --species-only
