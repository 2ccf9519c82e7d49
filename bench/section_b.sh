#!/bin/sh
# Whole runs and section B alone for k = 500, 1000, 2000, 5000 (dense route), each in its own
# process. Usage: bench/section_b.sh [build directory, default build]
set -e
build=${1:-build}
bin="$build/bench/section_b"
[ -x "$bin" ] || bin="$build/section_b"
"$bin" "$build/sylvara" 500 1000 2000 5000
