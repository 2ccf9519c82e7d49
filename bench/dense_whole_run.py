#!/usr/bin/env python3
"""Whole runs of the program (all sections, report saved) through the dense route: random
non-ultrametric Yule trees from bench/generate_data, three groups. For each size the wall time
with all cores and with --threads 1, and the peak resident memory, also as a multiple of the
k² doubles of one k × k matrix.

    python3 bench/dense_whole_run.py [--build build] [--binary PATH] [--sizes 2000,5000,...]
                                     [--threads all,1] [--work DIR]

--threads lists the settings to run: "all" runs without the option (every core), a number
passes --threads N; "none" runs a binary that has no such option, once per size. Each run is
measured in a process of its own, so its peak resident set is its own.
"""
import argparse
import os
import subprocess
import sys
import tempfile

MEASURE = r"""
import resource, subprocess, sys, time
start = time.monotonic()
done = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE)
wall = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
print("%d %.3f %.1f" % (done.returncode, wall, peak))
sys.stderr.write(done.stderr.decode(errors="replace")[-400:])
"""


def measure(command, cwd):
    done = subprocess.run([sys.executable, "-c", MEASURE] + command, cwd=cwd,
                          capture_output=True, text=True)
    rc, wall, peak = done.stdout.split()
    if rc != "0":
        print("  exit status %s: %s" % (rc, done.stderr.strip()), file=sys.stderr)
    return float(wall), float(peak)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", default=None)
    parser.add_argument("--sizes", default="2000,5000,10000,20000")
    parser.add_argument("--threads", default="all,1")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary or os.path.join(args.build, "sylvara"))
    generator = os.path.abspath(os.path.join(args.build, "generate_data"))
    work = args.work or tempfile.mkdtemp(prefix="dense_bench_")
    os.makedirs(work, exist_ok=True)
    print("%7s  %-8s %10s %11s %10s" % ("k", "threads", "wall (s)", "peak (MiB)", "peak/k²"))
    for k in [int(s) for s in args.sizes.split(",")]:
        tree = os.path.join(work, "tree_%d.txt" % k)
        data = os.path.join(work, "data_%d.txt" % k)
        if not os.path.exists(data):
            subprocess.run([generator, "--tips", str(k), "--groups", "3", "--stream", str(k),
                            tree, data], check=True)
        for setting in args.threads.split(","):
            extra = [] if setting in ("all", "none") else ["--threads", setting]
            run_dir = os.path.join(work, "run_%d_%s" % (k, setting))
            os.makedirs(run_dir, exist_ok=True)
            for old in os.listdir(run_dir):
                os.remove(os.path.join(run_dir, old))
            wall, peak = measure([binary, "--no-wait", "--dense"] + extra + [tree, data], run_dir)
            doubles = 8.0 * k * k / 1048576.0
            print("%7d  %-8s %10.2f %11.1f %10.2f" % (k, setting, wall, peak, peak / doubles),
                  flush=True)


if __name__ == "__main__":
    main()
