#!/usr/bin/env python3
"""Section D's cluster-robust tests with correlated sampling errors, timed.

1. The Moura et al. (2021) fixture with --rho 0.5 within studies: Sylvara's whole run (fit,
   profile intervals, phylogeny test, robust tests) for the four-level model with CR1 and for the
   CHE model (--levels study,observation) with CR2, beside metafor's vcalc + rma.mv + robust()
   and clubSandwich's coef_test on the same (bench/robust_rma.R), and the robust SEs of both.
2. Simulated data (bench/sampling_covariance.py's generator: clusters of 2-10 effects nested in
   species): the whole run with --rho 0.5, with and without --robust CR1, and its peak memory.
One BLAS thread throughout. Usage: bench/robust.py [build directory] [effects, default 100000]
"""
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sampling_covariance  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")


def sylvara(binary, args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    done = subprocess.run([binary, "--no-wait", "--no-report", "--multilevel"] + args,
                          capture_output=True, text=True, errors="replace")
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(done.stderr)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, done.stdout, max(peak, before) / 1024.0


def robust_ses(report):
    table = report.split("TABLE 2R", 1)[1].split("TABLE 3", 1)[0]
    return [float(m.group(1)) for m in
            re.finditer(r"^\s+\S.*?\s+-?[0-9.]+\s+([0-9.]+)\s+\(", table, re.MULTILINE)]


def moura(binary):
    tree = os.path.join(DATA, "multilevel_moura_tree.nwk")
    data = os.path.join(DATA, "multilevel_moura_moderators.csv")
    ours = {}
    for label, extra in (("phylogeny CR1", ["--robust", "CR1"]),
                         ("CHE CR2", ["--levels", "study,observation", "--robust", "CR2"])):
        seconds, out, _ = sylvara(binary, ["--rho", "0.5"] + extra + [tree, data])
        route = re.search(r"Covariance: ([^.]*)", out.replace("\n  ", " "))
        ours[label] = seconds
        print(f"sylvara {label}: {seconds:.2f} s ({route.group(1) if route else '?'}); "
              f"robust se {' '.join(f'{s:.4f}' for s in robust_ses(out))}")
    done = subprocess.run(["Rscript", os.path.join(HERE, "robust_rma.R"), tree, data, "0.5"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print("metafor: not run (" + done.stderr.strip().splitlines()[-1] + ")")
        return
    for line in done.stdout.splitlines():
        label = line.split(":")[0].replace("rma.mv ", "")
        theirs = float(line.split(": ")[1].split(" s")[0])
        print(f"{line}  (ratio {theirs / ours[label]:.2g}x)")


def simulated(binary, effects):
    rng = sampling_covariance.random.Random(20240601)
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree.nwk")
        data = os.path.join(scratch, "data.csv")
        species, k = sampling_covariance.write_data(data, effects, rng)
        sampling_covariance.write_tree(tree, species, rng)
        for label, extra in (("rho 0.5", []), ("rho 0.5, robust CR1", ["--robust", "CR1"])):
            seconds, _, peak = sylvara(binary, ["--rho", "0.5"] + extra + [tree, data])
            print(f"{k} effects, {species} species, {label}: {seconds:.1f} s, "
                  f"peak {peak:.0f} MB")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    effects = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    binary = os.path.join(build, "sylvara")
    moura(binary)
    simulated(binary, effects)


if __name__ == "__main__":
    main()
