#!/bin/sh
# Every benchmark, one after another. Usage: bench/run_all.sh [build directory, default build]
# Figures are printed; nothing is asserted. The largest sizes take a few minutes.
set -e
build=${1:-build}
here=$(dirname "$0")
section_a="$build/bench/section_a"
[ -x "$section_a" ] || section_a="$build/section_a"
echo "== Section A alone"
"$section_a"
echo "== Tree steps up to the summary"
"$here/tree_summary.sh" "$build"
echo "== BLAS threads of the dense factorisation (bench/blas_threads.md)"
"$build/bench/blas_threads"
echo "== Section B, dense route"
"$here/section_b.sh" "$build"
echo "== The tree pass alone"
"$here/linear_pass.sh" "$build"
echo "== Whole runs, tree pass and dense route"
python3 "$here/linear_whole_run.py" --binary "$build/sylvara"
echo "== Whole runs, tree pass, one core"
python3 "$here/linear_whole_run.py" --binary "$build/sylvara" --one-core --dense-up-to 0
echo "== Whole runs, dense route on non-ultrametric trees, every core and one thread"
python3 "$here/dense_whole_run.py" --build "$build"
echo "== Whole runs with many groups"
python3 "$here/many_groups.py" --build "$build"
echo "== Section E over tree samples"
"$here/tree_sample.sh" "$build"
echo "== Section D, the phylogenetic multilevel model (and metafor's rma.mv)"
"$here/multilevel.sh" "$build"
echo "== Section D, leave one species out on 10^4 species"
"$here/leave_one_out.sh" "$build"
python3 "$here/all_subsets.py" "$build/sylvara"
echo "== Effect sizes from raw statistics"
python3 "$here/effects.py" --binary "$build/sylvara"
