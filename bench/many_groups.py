#!/usr/bin/env python3
"""Whole runs of the program (all sections, report saved) with many groups: wall time and peak
resident memory of each run, in a process of its own.

    python3 bench/many_groups.py [--build build] [--binary PATH] [--work DIR] [--quick]

Cases (trees and data from bench/generate_data, three groups rewritten as below):
  - 1 000 groups on 10^4 tips: an ultrametric tree (the tree pass) and a non-ultrametric one
    (the dense route);
  - 8 192 tips of an ultrametric tree whose first 500, 1 000 or 2 000 records are groups of one
    study each, the others in three groups (from 1 000 groups on, those of one study are
    absorbed);
  - 10^4 groups on 10^5 tips of an ultrametric tree, and 65 536 tips of one whose first 50 000
    records are groups of one study each (both left out with --quick).
"""
import argparse
import os
import subprocess
import sys
import tempfile

from measure_run import measure

def generate(generator, work, name, tips, groups, stream, ultrametric):
    tree = os.path.join(work, name + "_tree.txt")
    data = os.path.join(work, name + "_data.txt")
    if not os.path.exists(data):
        command = [generator, "--tips", str(tips), "--groups", str(groups), "--stream",
                   str(stream)] + (["--ultrametric"] if ultrametric else []) + [tree, data]
        subprocess.run(command, check=True)
    return tree, data


def with_single_studies(data, count, path):
    """The records of `data` with the first `count` each in a group of its own."""
    with open(data) as f, open(path, "w") as out:
        for i, line in enumerate(l for l in f if l.strip()):
            fields = line.split()
            if i < count:
                fields[3] = str(100 + i)
            out.write(" ".join(fields) + "\n")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", default=None)
    parser.add_argument("--work", default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary or os.path.join(args.build, "sylvara"))
    generator = next((os.path.abspath(p) for p in (os.path.join(args.build, "bench",
                                                                   "generate_data"),
                                                      os.path.join(args.build, "generate_data"))
                      if os.path.exists(p)), None)
    if generator is None:
        sys.exit("bench/many_groups.py: generate_data is not built in %s" % args.build)
    work = args.work or tempfile.mkdtemp(prefix="groups_bench_")
    os.makedirs(work, exist_ok=True)
    cases = [
        ("1000 groups, 10^4 tips, tree pass",) + generate(generator, work, "g1000u", 10000, 1000,
                                                         31, True),
        ("1000 groups, 10^4 tips, dense",) + generate(generator, work, "g1000n", 10000, 1000, 32,
                                                     False),
    ]
    tree8k, data8k = generate(generator, work, "t8k", 8192, 3, 33, True)
    for count in (500, 1000, 2000):
        path = os.path.join(work, "single_%d.txt" % count)
        cases.append(("%d one-study groups, 8192 tips" % count, tree8k,
                      with_single_studies(data8k, count, path)))
    if not args.quick:
        cases.append(("10^4 groups, 10^5 tips, tree pass",) +
                     generate(generator, work, "g10000u", 100000, 10000, 34, True))
        tree64k, data64k = generate(generator, work, "t64k", 65536, 3, 35, True)
        cases.append(("50000 one-study groups, 65536 tips", tree64k,
                      with_single_studies(data64k, 50000, os.path.join(work, "single_50000.txt"))))
    print("%-38s %10s %11s" % ("case", "wall (s)", "peak (MiB)"))
    for name, tree, data in cases:
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, exist_ok=True)
        for old in os.listdir(run_dir):
            os.remove(os.path.join(run_dir, old))
        wall, peak = measure([binary, "--no-wait", tree, data], run_dir)
        print("%-38s %10.2f %11.1f" % (name, wall, peak), flush=True)


if __name__ == "__main__":
    main()
