#!/usr/bin/env python3
"""Whole run with --multilevel on a data set whose reference fit is stored.

Usage: check_multilevel_run.py PROGRAM TREE DATA REFERENCE WORKDIR

Runs PROGRAM --no-wait --no-report --multilevel --json WORKDIR/d.json --csv WORKDIR/d.csv
TREE DATA and checks that section D fits the four levels and agrees with REFERENCE (lines
"key values...", written by tests/oracle/multilevel_moura_oracle.R from metafor's rma.mv): the
log-likelihood no lower than the reference's by more than 1e-6, the variances, the mean and its
standard error equal to 1e-4 relative, Q_E to 1e-9, AIC, BIC and AICc to 1e-4. The console
report must hold section D's heading and tables with the JSON's figures, rounded, and the CSV's
section D rows the JSON's figures exactly.
"""
import csv
import json
import os
import subprocess
import sys


def main():
    program, tree, data, reference, workdir = sys.argv[1:6]
    os.makedirs(workdir, exist_ok=True)
    out = os.path.join(workdir, "d.json")
    table = os.path.join(workdir, "d.csv")
    run = subprocess.run([program, "--no-wait", "--no-report", "--multilevel", "--json", out,
                          "--csv", table, tree, data], capture_output=True, cwd=workdir,
                         timeout=600)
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
    # The console's rows: the level, σ² and the interval to 5 decimals.
    for c in d["varianceComponents"]:
        row = f"{c['level'].capitalize():<12}{c['sigma2']:>10.5f}  ({c['ciLower']:.5f},{c['ciUpper']:.5f})"
        if row not in report:
            failures.append(f"the report lacks the row {row!r}")
    mean = d["coefficients"][0]
    row = f"Overall mean{mean['estimate']:>16.3f}{mean['se']:>10.4f}"
    if row not in report:
        failures.append(f"the report lacks the row {row!r}")
    # The CSV's rows of section D carry the JSON's doubles.
    rows = [r for r in csv.DictReader(open(table)) if r["section"] == "D"]
    variance = {r["group"]: r for r in rows if r["block"] == "variance"}
    for c in d["varianceComponents"]:
        r = variance.get(c["level"])
        if r is None or float(r["tau2"]) != c["sigma2"] or float(r["lower"]) != c["ciLower"] \
                or float(r["upper"]) != c["ciUpper"] or float(r["I2"]) != c["I2"]:
            failures.append(f"CSV row of {c['level']}: {r}")
    pooled = [r for r in rows if r["block"] == "pooled"]
    if len(pooled) != 1 or float(pooled[0]["mean"]) != mean["estimate"]:
        failures.append(f"CSV pooled rows: {pooled}")
    residual = [r for r in rows if r["block"] == "residual"]
    if len(residual) != 1 or float(residual[0]["Q"]) != d["QE"]:
        failures.append(f"CSV residual rows: {residual}")
    print(f"logLik ours {d['logLik']!r}, reference {ref['logLik'][0]!r}")
    print("sigma2 ours", [c["sigma2"] for c in d["varianceComponents"]], "reference",
          ref["sigma2"])
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
