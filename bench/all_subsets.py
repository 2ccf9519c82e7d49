#!/usr/bin/env python3
"""Section D's --all-subsets on simulated data: every one of the 2^10 = 1 024 subsets of ten
continuous moderators (two with an effect), fitted by ML on 10^4 effects of 2 000 species on a
random ultrametric tree, 5 effects per species in studies nested in species. Reports the run's
wall time, the threads used and the machine's load average before and after.
Usage: bench/all_subsets.py [sylvara binary, default build/sylvara] [threads, default 15]"""
import os
import random
import subprocess
import sys
import tempfile
import time


def random_tree(species, rng):
    """A coalescent tree of `species` tips in Newick, ultrametric, height about 1."""
    nodes = [(f"sp{i}", 0.0) for i in range(species)]  # (text, height)
    height = 0.0
    while len(nodes) > 1:
        n = len(nodes)
        height += rng.expovariate(n * (n - 1) / 2.0) * species / 4.0
        a, b = rng.sample(range(n), 2)
        (ta, ha), (tb, hb) = nodes[a], nodes[b]
        merged = (f"({ta}:{height - ha:.6f},{tb}:{height - hb:.6f})", height)
        nodes = [x for i, x in enumerate(nodes) if i not in (a, b)] + [merged]
    return nodes[0][0] + ";\n"


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/sylvara")
    threads = sys.argv[2] if len(sys.argv) > 2 else "15"
    rng = random.Random(7)
    species, per = 2000, 5
    terms = 10
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree.nwk")
        data = os.path.join(scratch, "data.csv")
        with open(tree, "w") as f:
            f.write(random_tree(species, rng))
        with open(data, "w") as f:
            f.write("species,yi,vi,study," + ",".join(f"m{j}" for j in range(terms)) + "\n")
            for s in range(species):
                u = rng.gauss(0, 0.3)
                for e in range(per):
                    x = [rng.gauss(0, 1) for _ in range(terms)]
                    v = rng.uniform(0.01, 0.1)
                    y = 0.2 + 0.15 * x[0] + 0.05 * x[1] + u + rng.gauss(0, v ** 0.5 + 0.1)
                    study = f"st{s}_{e // 3}"
                    f.write(f"sp{s},{y:.6f},{v:.6f},{study}," +
                            ",".join(f"{xi:.4f}" for xi in x) + "\n")
        load = os.getloadavg()
        start = time.monotonic()
        run = subprocess.run([binary, "--no-wait", "--no-report", "--quiet", "--multilevel",
                              "--mods", ",".join(f"m{j}" for j in range(terms)), "--all-subsets",
                              "--threads", threads, "--json", os.path.join(scratch, "r.json"),
                              tree, data], capture_output=True, text=True, errors="replace",
                             cwd=scratch)
        seconds = time.monotonic() - start
        if run.returncode != 0:
            sys.exit(run.stderr[-2000:])
        print(f"all subsets: {species * per} effects, {2 ** terms} models, {threads} threads: "
              f"{seconds:.1f} s (load average {load[0]:.1f} before, "
              f"{os.getloadavg()[0]:.1f} after)")


if __name__ == "__main__":
    main()
