#!/usr/bin/env python3
"""Runs two builds of the program on the same list of runs and says where what they show or
write differs: exit status, standard output and error, and every file the run leaves.

  tests/same_outputs/compare.py BEFORE AFTER [--runs FILE] [--keep DIR] [--build DIR]

{bench:NAME:ARGS} (ARGS separated by commas) in a run stands for a tree and an effect-size file made once by the
benchmarks' generator (DIR/bench/generate_data ARGS, DIR the build folder, default build), so
that the bench cases are compared too: it expands to the two paths.

A pool run follows each pair of tree-sample slices of the list (s1.json, s2.json), so that the
pooled documents are compared too. Exit 1 when anything differs.
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def runs(path, build, top):
    made = {}

    def bench_files(placeholder):
        name, args = placeholder.split(":", 1)
        if name not in made:
            tree, data = (os.path.join(top, "bench_%s.%s" % (name, e)) for e in ("nwk", "txt"))
            subprocess.run([os.path.join(build, "bench", "generate_data")] + args.split(",") +
                           [tree, data], check=True, capture_output=True)
            made[name] = [tree, data]
        return made[name]

    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                args = []
                for a in shlex.split(line):
                    if a.startswith("{bench:") and a.endswith("}"):
                        args += bench_files(a[len("{bench:"):-1])
                    else:
                        args.append(a.replace("{src}", SRC))
                yield args


def run(program, args, folder):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    p = subprocess.run([program] + args, cwd=folder, capture_output=True, env=env,
                       stdin=subprocess.DEVNULL, timeout=600)
    seen = {"exit": str(p.returncode).encode(), "stdout": p.stdout, "stderr": p.stderr}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            seen["file " + name] = f.read()
    return {k: v.replace(folder.encode(), b"{dir}") for k, v in seen.items()}


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a.splitlines(), b.splitlines())):
        if x != y:
            return "line %d:\n  before: %r\n  after:  %r" % (i + 1, x[:200], y[:200])
    return "lengths %d and %d" % (len(a), len(b))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--runs", default=os.path.join(SRC, "tests/same_outputs/runs.txt"))
    ap.add_argument("--keep")
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    o = ap.parse_args()
    top = o.keep or tempfile.mkdtemp(prefix="same_outputs.")
    os.makedirs(top, exist_ok=True)
    differences = 0
    cases = list(runs(o.runs, os.path.abspath(o.build), top))
    slices = [a for args in cases for a in args if a.startswith("s") and a.endswith(".json")
              and a[1:-5].isdigit()]
    for n, args in enumerate(cases + [["pool", "--json", "p.json", "--csv", "p.csv"]]):
        pooled = n == len(cases)  # the run appended above; a "pool" run of the list runs as written
        seen = []
        for side, program in (("before", o.before), ("after", o.after)):
            folder = os.path.join(top, "%02d_%s" % (n, side))
            os.makedirs(folder, exist_ok=True)
            if pooled:
                for s in slices:
                    src = os.path.join(top, "%02d_%s" % (cases.index(next(
                        c for c in cases if s in c)), side), s)
                    os.link(src, os.path.join(folder, s))
            seen.append(run(os.path.abspath(program), args + (slices if pooled else []), folder))
        for key in sorted(set(seen[0]) | set(seen[1])):
            a, b = seen[0].get(key), seen[1].get(key)
            if a != b:
                differences += 1
                what = "missing on one side" if a is None or b is None else first_difference(a, b)
                print("run %d (%s): %s differs: %s" % (n, " ".join(args)[:120], key, what))
    print("%d runs compared, %d differences" % (len(cases) + 1, differences))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
