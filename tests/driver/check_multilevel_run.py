#!/usr/bin/env python3
"""Whole run with --multilevel on a data set whose reference fit is stored.

Usage: check_multilevel_run.py PROGRAM TREE DATA REFERENCE WORKDIR

Runs PROGRAM --no-wait --no-report --multilevel --json WORKDIR/d.json TREE DATA and checks that
section D fits the four levels and agrees with REFERENCE (lines "key values...", written by
tests/oracle/multilevel_moura_oracle.R from metafor's rma.mv): the log-likelihood no lower than
the reference's by more than 1e-6, the variances, the mean and its standard error equal to 1e-4
relative, Q_E to 1e-9, AIC, BIC and AICc to 1e-4. The console report must hold section D's
heading and its three tables.
"""
import json
import os
import subprocess
import sys


def main():
    program, tree, data, reference, workdir = sys.argv[1:6]
    os.makedirs(workdir, exist_ok=True)
    out = os.path.join(workdir, "d.json")
    run = subprocess.run([program, "--no-wait", "--no-report", "--multilevel", "--json", out,
                          tree, data], capture_output=True, cwd=workdir, timeout=600)
    failures = []
    if run.returncode != 0:
        sys.exit(f"exit status {run.returncode}: {run.stderr.decode(errors='replace')}")
    report = run.stdout.decode("cp437")
    for text in ("RESULTS SECTION D. Phylogenetic multilevel meta-analysis (REML).",
                 "TABLE 1. Variance components.", "TABLE 2. Fixed effects.",
                 "TABLE 3. Summary of model fit."):
        if text not in report:
            failures.append(f"the report lacks {text!r}")
    ref = {}
    with open(reference) as f:
        for line in f:
            key, *values = line.split()
            ref[key] = [float(v) for v in values]
    d = json.load(open(out))["sectionD"]

    def close(name, ours, theirs, tolerance):
        if abs(ours - theirs) > tolerance * abs(theirs):
            failures.append(f"{name}: ours {ours!r}, reference {theirs!r}")

    levels = [c["level"] for c in d["varianceComponents"]]
    if levels != ["phylogeny", "species", "study", "observation"]:
        failures.append(f"levels fitted: {levels}")
    if d["logLik"] < ref["logLik"][0] - 1e-6:
        failures.append(f"logLik {d['logLik']!r} below the reference {ref['logLik'][0]!r}")
    for c, theirs in zip(d["varianceComponents"], ref["sigma2"]):
        close(c["level"], c["sigma2"], theirs, 1e-4)
    close("mean", d["coefficients"][0]["estimate"], ref["beta"][0], 1e-4)
    close("se", d["coefficients"][0]["se"], ref["se"][0], 1e-4)
    close("QE", d["QE"], ref["QE"][0], 1e-9)
    for key in ("AIC", "BIC", "AICc"):
        close(key, d[key], ref[key][0], 1e-4)
    print(f"logLik ours {d['logLik']!r}, reference {ref['logLik'][0]!r}")
    print("sigma2 ours", [c["sigma2"] for c in d["varianceComponents"]], "reference",
          ref["sigma2"])
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
