#!/bin/sh
# The tree pass alone for k = 10^3 .. 10^6 tips, one process per size so that each peak
# memory figure is its own. Usage: bench/linear_pass.sh [build directory, default build]
set -e
build=${1:-build}
bin="$build/bench/linear_pass"
[ -x "$bin" ] || bin="$build/linear_pass"
for k in 1000 10000 100000 1000000; do
  "$bin" "$k"
done
for k in 10000 100000; do
  "$bin" "$k" caterpillar
done
