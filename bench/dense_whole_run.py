#!/usr/bin/env python3
"""Whole runs of the program (all sections, report saved) through the dense route: random
non-ultrametric Yule trees from bench/generate_data, three groups. For each size the wall time
with all cores and with --threads 1, and the peak resident memory, also as a multiple of the
k² doubles of one k × k matrix.

    python3 bench/dense_whole_run.py [--build build] [--binary PATH] [--sizes 2000,5000,...]
                                     [--threads all,1] [--work DIR] [--repeats R]

--threads lists the settings to run: "all" runs without the option (every core), a number
passes --threads N; "none" runs a binary that has no such option, once per size. Each run is
measured in a process of its own, so its peak resident set is its own; with --repeats R each
setting runs R times and the fastest and the median wall time are shown.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from measure_run import measure

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", default=None)
    parser.add_argument("--sizes", default="2000,5000,10000,20000")
    parser.add_argument("--threads", default="all,1")
    parser.add_argument("--work", default=None)
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary or os.path.join(args.build, "sylvara"))
    generator = os.path.abspath(os.path.join(args.build, "bench", "generate_data"))
    if not os.path.exists(generator):
        generator = os.path.abspath(os.path.join(args.build, "generate_data"))
    work = args.work or tempfile.mkdtemp(prefix="dense_bench_")
    os.makedirs(work, exist_ok=True)
    settings = args.threads.split(",")
    print("%7s  %-8s %10s %10s %11s %10s" % ("k", "threads", "min (s)", "median (s)",
                                             "peak (MiB)", "peak/k²"))
    for k in [int(s) for s in args.sizes.split(",")]:
        tree = os.path.join(work, "tree_%d.txt" % k)
        data = os.path.join(work, "data_%d.txt" % k)
        if not os.path.exists(data):
            subprocess.run([generator, "--tips", str(k), "--groups", "3", "--stream", str(k),
                            tree, data], check=True)
        # The settings' repeats interleaved, so that a burst of load on a shared machine falls
        # on all of them.
        walls = {setting: [] for setting in settings}
        peaks = {setting: 0.0 for setting in settings}
        for _ in range(args.repeats):
            for setting in settings:
                extra = [] if setting in ("all", "none") else ["--threads", setting]
                run_dir = os.path.join(work, "run_%d_%s" % (k, setting))
                os.makedirs(run_dir, exist_ok=True)
                for old in os.listdir(run_dir):
                    os.remove(os.path.join(run_dir, old))
                wall, peak = measure([binary, "--no-wait", "--dense"] + extra + [tree, data],
                                     run_dir)
                walls[setting].append(wall)
                peaks[setting] = max(peaks[setting], peak)
        doubles = 8.0 * k * k / 1048576.0
        for setting in settings:
            ordered = sorted(walls[setting])
            print("%7d  %-8s %10.3f %10.3f %11.1f %10.2f" %
                  (k, setting, ordered[0], ordered[len(ordered) // 2], peaks[setting],
                   peaks[setting] / doubles), flush=True)

if __name__ == "__main__":
    main()
