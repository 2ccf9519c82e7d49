#!/usr/bin/env python3
"""Whole runs of the program (all sections, report saved) on random ultrametric trees with three
groups, through the tree pass and, where it fits, the dense route (--dense): wall time and peak
memory of each run.

    python3 bench/linear_whole_run.py [--binary build/sylvara] [--sizes 1000,10000,...]
                                      [--dense-up-to 5000] [--work DIR] [--one-core]

Trees: Yule trees (the split of a clade of n tips is uniform on 1..n-1), every node at height
999999·ln(tips below)/ln(k) rounded to a whole number, so all branch lengths are whole numbers
of at most six digits and every tip lies exactly at height 999999. Data: effect sizes ~ N(0.3, 0.3),
variances ~ U(0.005, 0.1), group codes 1..3. Deterministic for a given size.
Each run is measured in a process of its own, so its peak resident set is its own. With
--one-core every run is pinned to one processor and given --threads 1.
"""
import argparse
import math
import os
import random
import subprocess
import sys
import tempfile

from measure_run import measure

HEIGHT = 999999


def write_study(k, tree_path, data_path):
    rng = random.Random(k)

    def height(n):
        return round(HEIGHT * math.log(n) / math.log(k))

    out = []
    names = []
    # Items: ("node", tips, parent height) or ("text", s); a stack keeps it iterative.
    stack = [("root", k, None)]
    while stack:
        item = stack.pop()
        if item[0] == "text":
            out.append(item[1])
            continue
        _, n, above = item
        h = height(n)
        tail = "" if above is None else ":%d" % (above - h)
        if n == 1:
            name = "s%d" % len(names)
            names.append(name)
            out.append(name + tail)
            continue
        left = rng.randint(1, n - 1)
        out.append("(")
        stack.append(("text", ")" + tail))
        stack.append(("node", n - left, h))
        stack.append(("text", ","))
        stack.append(("node", left, h))
    with open(tree_path, "w") as f:
        f.write("".join(out) + ";\n")
    with open(data_path, "w") as f:
        for name in names:
            f.write("%s %.4f %.4f %d\n" % (name, rng.gauss(0.3, 0.3), rng.uniform(0.005, 0.1),
                                          rng.randint(1, 3)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/sylvara")
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--dense-up-to", type=int, default=10000)
    parser.add_argument("--work", default=None)
    parser.add_argument("--one-core", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = args.work or tempfile.mkdtemp(prefix="linear_bench_")
    os.makedirs(work, exist_ok=True)
    print("%9s  %-7s %10s %12s" % ("k", "route", "wall (s)", "peak (MB)"))
    for k in [int(s) for s in args.sizes.split(",")]:
        tree = os.path.join(work, "tree_%d.txt" % k)
        data = os.path.join(work, "data_%d.txt" % k)
        if not os.path.exists(data):
            write_study(k, tree, data)
        routes = [("linear", [])]
        if k <= args.dense_up_to:
            routes.append(("dense", ["--dense"]))
        for route, extra in routes:
            run_dir = os.path.join(work, "run_%d_%s" % (k, route))
            os.makedirs(run_dir, exist_ok=True)
            for old in os.listdir(run_dir):
                os.remove(os.path.join(run_dir, old))
            threads = ["--threads", "1"] if args.one_core else []
            wall, peak = measure([binary, "--no-wait"] + threads + extra + [tree, data], run_dir,
                                 pin=args.one_core)
            print("%9d  %-7s %10.2f %12.1f" % (k, route, wall, peak), flush=True)


if __name__ == "__main__":
    main()
