#!/usr/bin/env python3
"""Time and peak memory of `sylvara effects` on tables of raw statistics of growing size.
Figures are printed; nothing is asserted. Usage: bench/effects.py --binary build/sylvara"""
import argparse
import os
import random
import resource
import subprocess
import tempfile
import time

COLUMNS = ["--m1", "m1", "--sd1", "sd1", "--n1", "n1", "--m2", "m2", "--sd2", "sd2", "--n2", "n2"]


def table(path, records, rng):
    with open(path, "w") as f:
        f.write("study,m1,sd1,n1,m2,sd2,n2\n")
        for r in range(records):
            f.write(f"s{r},{rng.uniform(1, 10):.4f},{rng.uniform(0.1, 3):.4f},"
                    f"{rng.randint(2, 50)},{rng.uniform(1, 10):.4f},{rng.uniform(0.1, 3):.4f},"
                    f"{rng.randint(2, 50)}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/sylvara")
    args = parser.parse_args()
    rng = random.Random(5)
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'records':>9} {'measure':>7} {'seconds':>8} {'peak MB':>8}")
        for records in (10_000, 100_000, 1_000_000):
            path = os.path.join(folder, "raw.csv")
            table(path, records, rng)
            for measure in ("ROM", "SMD"):
                start = time.perf_counter()
                with open(os.devnull, "w") as out:
                    subprocess.run([args.binary, "effects", "--measure", measure, *COLUMNS, path],
                                   stdout=out, check=True)
                seconds = time.perf_counter() - start
                peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
                print(f"{records:>9} {measure:>7} {seconds:>8.2f} {peak:>8.0f}")


if __name__ == "__main__":
    main()
