#!/usr/bin/env python3
"""Section D's location-scale fit (--scale-mods) timed as a whole run of the program.

Simulates K effects with bench/multilevel --nested --ultrametric --write (an ultrametric Yule
tree on K/3 species, which section B takes through its pass; nested studies), adds a continuous scale column x ~ N(0, 1) and a two-level column
habitat, and an observation-level error of variance exp(-4 + 0.5x + 0.7[habitat = b]) on top;
then runs `sylvara --multilevel --scale-mods x,habitat --factors habitat` on one BLAS thread and
prints the seconds, the peak resident memory and the fitted scale coefficients.
Usage: bench/location_scale.py [build directory, default build] [K, default 100000]
"""
import csv
import json
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
k = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
with tempfile.TemporaryDirectory() as scratch:
    tree = os.path.join(scratch, "tree.nwk")
    raw = os.path.join(scratch, "raw.csv")
    data = os.path.join(scratch, "data.csv")
    subprocess.run([os.path.join(build, "bench", "multilevel"), "--effects", str(k), "--nested",
                    "--ultrametric", "--write", tree, raw], check=True, stdout=subprocess.DEVNULL, env=env)
    rng = random.Random(20221107)
    with open(raw) as src, open(data, "w", newline="") as dst:
        rows = csv.DictReader(src)
        out = csv.writer(dst)
        out.writerow(["species", "yi", "vi", "study", "x", "habitat"])
        for row in rows:
            x = rng.gauss(0.0, 1.0)
            habitat = "b" if rng.random() < 0.5 else "a"
            s2 = math.exp(-4.0 + 0.5 * x + (0.7 if habitat == "b" else 0.0))
            y = float(row["yi"]) + rng.gauss(0.0, math.sqrt(s2))
            out.writerow([row["species"], repr(y), row["vi"], row["study"], f"{x:.4f}", habitat])
    result = os.path.join(scratch, "d.json")
    start = time.monotonic()
    subprocess.run([os.path.join(build, "sylvara"), "--no-wait", "--no-report", "--quiet",
                    "--multilevel", "--scale-mods", "x,habitat", "--factors", "habitat",
                    "--json", result, tree, data], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, cwd=scratch)
    seconds = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    fit = json.load(open(result))["sectionD"]
    gammas = ", ".join(f'{c["name"]} {c["estimate"]:.4f} ({c["se"]:.4f})'
                       for c in fit["locationScale"]["scaleCoefficients"])
    print(f"k={k} seconds={seconds:.1f} peakMB={peak:.0f} route={fit['route']} gamma: {gammas}")
