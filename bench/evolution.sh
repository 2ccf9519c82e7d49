#!/bin/sh
# Section D's evolution models on the Moura et al. fixture (1 828 effects, 341 species), one
# BLAS thread (bench/evolution.cpp): without and with the variances' profile intervals. The
# same profile by metafor's rma.mv and optimize took 830 s for kappa (13 fits of about 64 s;
# tests/oracle/multilevel_evolution_oracle.R, "seconds" in its fixture).
# Usage: bench/evolution.sh [build directory, default build]
set -e
build=${1:-build}
bin="$build/bench/evolution"
[ -x "$bin" ] || bin="$build/evolution"
export OPENBLAS_NUM_THREADS=1
data=$(dirname "$0")/../tests/data
"$bin" "$data/multilevel_moura_tree.nwk" "$data/multilevel_moura_data.csv"
"$bin" "$data/multilevel_moura_tree.nwk" "$data/multilevel_moura_data.csv" --intervals
