#!/usr/bin/env python3
"""Section D with one categorical moderator of many levels: `--multilevel --mods F --factors F`
on data from bench/multilevel (a Yule tree, 1 to 5 effects a species, studies nested in
species), F drawn uniformly over L levels (every level used). Times the whole run of the
program (every section, report saved; wall and CPU seconds, peak memory, and section D's
likelihood evaluations from its JSON) and, with --r, metafor's rma.mv REML fit of the same model
on the same files, one BLAS thread for both, with both log-likelihoods.

    python3 bench/many_levels.py [--build build] [--binary PATH] [--effects 1000,2000]
                                 [--levels 500] [--work DIR] [--r]
"""
import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

R_FIT = r"""
suppressMessages({ library(metafor); library(ape) })
args <- commandArgs(trailingOnly = TRUE)
tree <- read.tree(args[1])
dat <- read.csv(args[2], colClasses = c("character", "numeric", "numeric", "character",
                                        "character"))
dat$phylo <- dat$species
dat$obs <- seq_len(nrow(dat))
seconds <- system.time({
  A <- vcv(tree, corr = TRUE)
  fit <- rma.mv(yi, vi, mods = ~ factor(F), random = list(~ 1 | phylo, ~ 1 | species,
                ~ 1 | study, ~ 1 | obs), R = list(phylo = A), data = dat, method = "REML")
})[["elapsed"]]
cat(sprintf("%.3f %.10f %s\n", seconds, as.numeric(logLik(fit)),
            paste(sprintf("%.8g", fit$sigma2), collapse = " ")))
"""


def generate(build, work, effects, levels, stream):
    bench = os.path.join(build, "bench", "multilevel")
    if not os.path.exists(bench):
        bench = os.path.join(build, "multilevel")
    tree = os.path.join(work, "k%d_tree.nwk" % effects)
    plain = os.path.join(work, "k%d_plain.csv" % effects)
    data = os.path.join(work, "k%d_L%d.csv" % (effects, levels))
    subprocess.run([bench, "--effects", str(effects), "--nested", "--stream", str(stream),
                    "--write", tree, plain], check=True, stdout=subprocess.DEVNULL)
    with open(plain) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    rows = len(lines) - 1
    draw = random.Random(stream)
    codes = list(range(levels)) + [draw.randrange(levels) for _ in range(rows - levels)]
    draw.shuffle(codes)
    with open(data, "w") as out:
        out.write(lines[0] + ",F\n")
        for line, code in zip(lines[1:], codes):
            out.write("%s,f%03d\n" % (line, code))
    return tree, data


def run_program(binary, tree, data, work):
    run_dir = tempfile.mkdtemp(dir=work, prefix="run_")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run([binary, "--no-wait", "--multilevel", "--mods", "F", "--factors", "F",
                           "--json", "d.json", tree, data], cwd=run_dir,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        sys.exit("the run failed (%d): %s" % (done.returncode, done.stderr[-400:]))
    with open(os.path.join(run_dir, "d.json")) as f:
        figures = json.load(f)
    return wall, cpu, after.ru_maxrss / 1024.0, figures


def find(node, key):
    """The first value of `key` anywhere in the JSON tree `node`."""
    if isinstance(node, dict):
        if key in node:
            return node[key]
        node = list(node.values())
    if isinstance(node, list):
        for child in node:
            found = find(child, key)
            if found is not None:
                return found
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", default=None)
    parser.add_argument("--effects", default="1000,2000")
    parser.add_argument("--levels", type=int, default=500)
    parser.add_argument("--work", default=None)
    parser.add_argument("--r", action="store_true", help="also time metafor's rma.mv")
    args = parser.parse_args()
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    binary = os.path.abspath(args.binary or os.path.join(args.build, "sylvara"))
    work = args.work or tempfile.mkdtemp(prefix="levels_bench_")
    os.makedirs(work, exist_ok=True)
    script = os.path.join(work, "fit.R")
    with open(script, "w") as f:
        f.write(R_FIT)
    print("%6s %6s %9s %9s %10s %6s %18s %10s %18s %8s" %
          ("k", "levels", "wall (s)", "CPU (s)", "peak (MiB)", "evals", "logLik",
           "rma.mv (s)", "rma.mv logLik", "ratio"))
    for effects in (int(e) for e in args.effects.split(",")):
        tree, data = generate(args.build, work, effects, args.levels, 40 + effects)
        wall, cpu, peak, figures = run_program(binary, tree, data, work)
        fit = figures.get("multilevel", figures)
        loglik = find(fit, "logLik")
        evals = find(fit, "iterations")
        r_seconds, r_loglik, ratio = float("nan"), float("nan"), float("nan")
        if args.r:
            done = subprocess.run(["Rscript", script, tree, data], capture_output=True,
                                  text=True, check=True)
            fields = done.stdout.split()
            r_seconds, r_loglik = float(fields[0]), float(fields[1])
            ratio = r_seconds / wall
        print("%6d %6d %9.2f %9.2f %10.1f %6s %18.10f %10.2f %18.10f %8.1f" %
              (effects, args.levels, wall, cpu, peak, evals, loglik if loglik is not None
               else float("nan"), r_seconds, r_loglik, ratio), flush=True)


if __name__ == "__main__":
    main()
