#!/usr/bin/env python3
"""Section D with correlated sampling errors on simulated data: species on a random tree, each
with one or two studies, each study one cluster of 2-10 effects whose sampling errors correlate
by --rho 0.5 (the tree pass's blocks at the tips), against the same data with independent
errors. Times the whole run (fit, profile intervals, phylogeny test), one BLAS thread.
Usage: bench/sampling_covariance.py [build directory, default build] [effects, default 100000]
"""
import os
import random
import subprocess
import sys
import tempfile
import time


def write_tree(path, species, rng):
    # Random joins of the open subtrees: a tree of `species` tips, lengths in (0.1, 1).
    nodes = [f"sp{i}:{rng.uniform(0.1, 1):.6f}" for i in range(species)]
    while len(nodes) > 1:
        a = nodes.pop(rng.randrange(len(nodes)))
        b = nodes.pop(rng.randrange(len(nodes)))
        nodes.append(f"({a},{b}):{rng.uniform(0.1, 1):.6f}")
    with open(path, "w") as f:
        f.write(nodes[0].rsplit(":", 1)[0] + ";\n")


def write_data(path, effects, rng):
    rows = []
    species = 0
    while len(rows) < effects:
        for study in range(rng.choice((1, 2))):
            for _ in range(rng.randint(2, 10)):
                v = rng.uniform(0.01, 0.1)
                rows.append(f"sp{species},{rng.gauss(0.3, 0.4):.6f},{v:.6f},s{species}_{study}")
        species += 1
    with open(path, "w") as f:
        f.write("species,yi,vi,study\n" + "\n".join(rows) + "\n")
    return species, len(rows)


def run(binary, args):
    start = time.perf_counter()
    done = subprocess.run([binary, "--no-wait", "--no-report", "--multilevel"] + args,
                          capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        sys.exit(done.stderr)
    return time.perf_counter() - start, done.stdout


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    effects = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    rng = random.Random(20240601)
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree.nwk")
        data = os.path.join(scratch, "data.csv")
        species, k = write_data(data, effects, rng)
        write_tree(tree, species, rng)
        for label, extra in (("independent", []), ("rho 0.5", ["--rho", "0.5"])):
            seconds, out = run(os.path.join(build, "sylvara"), extra + [tree, data])
            line = next((l.strip() for l in out.splitlines() if "Sampling covariance" in l), "")
            print(f"{k} effects, {species} species, {label}: {seconds:.1f} s  {line}")


if __name__ == "__main__":
    main()
