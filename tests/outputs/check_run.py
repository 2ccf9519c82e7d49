#!/usr/bin/env python3
"""Runs sylvara with --json, --csv and --plot on a fixture and holds the three files against
the console report: every figure the tables print must equal the JSON figure rounded to the
printed decimals, the CSV must carry the JSON figures exactly, the studies must be the data
file's records, and the SVG must be valid and render.

Standard library only: CI machines have plain python3.
"""

import argparse
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_outputs  # noqa: E402  (shares its failure list and its CSV and SVG checks)

check = check_outputs.check


def printed(token):
    """A console number; nan and inf as the stream writes them."""
    t = token.lstrip("-")
    if t in ("nan", "inf"):
        return float(token) if t == "inf" else math.nan
    return float(token)


def decimals(token):
    return len(token.split(".")[1]) if "." in token else 0


def agrees(token, value, where, narrowed=False):
    """`value` (a JSON figure, None for null) written as the console writes it gives `token`."""
    if token == "-":
        check(value is None, f"{where}: console shows no figure, JSON has {value!r}")
        return
    shown = printed(token)
    if value is None:
        check(not math.isfinite(shown), f"{where}: console shows {token}, JSON has null")
        return
    if narrowed:  # p-values are narrowed to single precision before they are written
        import struct
        value = struct.unpack("f", struct.pack("f", value))[0]
    d = decimals(token)
    check(abs(value - shown) <= 0.5 * 10.0 ** -d * (1 + 1e-9) + 1e-12 * abs(value),
          f"{where}: console shows {token}, JSON has {value!r}")


def section_text(report, letter):
    start = report.index(f"RESULTS SECTION {letter}.")
    following = {"A": "RESULTS SECTION B.", "B": "RESULTS SECTION C.", "C": None}[letter]
    end = report.index(following) if following else len(report)
    return report[start:end]


def check_test_tokens(tokens, test, where, adjusted=None):
    """[Q, df, p(, df_adj, p_adj)] against a JSON test object."""
    agrees(tokens[0], test["Q"], where + " Q")
    check(int(tokens[1]) == test["df"], f"{where} df: console {tokens[1]}, JSON {test['df']}")
    agrees(tokens[2], test["p"], where + " p", narrowed=True)
    if adjusted is not None:
        check(len(tokens) == 5, f"{where}: no adjusted columns")
        if len(tokens) == 5:
            check(int(tokens[3]) == adjusted["df"],
                  f"{where} adjusted df: console {tokens[3]}, JSON {adjusted['df']}")
            agrees(tokens[4], adjusted["p"], where + " adjusted p", narrowed=True)


def check_pooled_tokens(tokens, pooled, where):
    """[k, mean, variance, (lower,upper), z2, df, p] against a JSON pooled object."""
    check(int(tokens[0]) == pooled["k"], f"{where} k")
    agrees(tokens[1], pooled["mean"], where + " mean")
    agrees(tokens[2], pooled["variance"], where + " variance")
    lower, upper = tokens[3].strip("()").split(",")
    agrees(lower, pooled["lower"], where + " lower")
    agrees(upper, pooled["upper"], where + " upper")
    agrees(tokens[4], pooled["zSquared"], where + " z2")
    check(int(tokens[5]) == pooled["df"], f"{where} df")
    agrees(tokens[6], pooled["p"], where + " p", narrowed=True)


def check_section(text, sec, letter):
    h = sec["heterogeneity"]
    lines = [line.split() for line in text.splitlines()]
    rows = {"groups": [], "fixed": [], "random": []}
    block = None
    counted = 0
    for tokens in lines:
        if tokens[:2] == ["Between", "groups"] and len(tokens) > 2:
            check_test_tokens(tokens[2:], h["between"], f"{letter} between")
            counted += 1
        elif tokens[:2] == ["Within", "groups"]:
            check_test_tokens(tokens[2:], h["within"], f"{letter} within",
                              h["withinAdjusted"] if letter == "B" else None)
            counted += 1
        elif tokens[:2] == ["Within", "group"]:
            rows["groups"].append(tokens[2:])
        elif tokens[:1] == ["Total"]:
            agrees(tokens[1], h["total"]["Q"], f"{letter} total Q")
            counted += 1
        elif tokens[:1] == ["random-effects"]:
            check_test_tokens(tokens[1:], h["randomBetween"], f"{letter} random between")
            counted += 1
        elif tokens[:1] == ["Fixed-effects"]:
            block = "fixed"
        elif tokens[:1] == ["Random-effects"]:
            block = "random"
            tau2 = re.search(r"=(-?[0-9.]+|-?nan|-?inf)\)", " ".join(tokens)).group(1)
            agrees(tau2, sec["tau2"], f"{letter} tau2")
        elif block and tokens[:2] == ["All", "studies"]:
            check_pooled_tokens(tokens[2:], sec["pooled"][block]["all"], f"{letter} {block} all")
            counted += 1
        elif block and tokens[:1] == ["Group"]:
            rows[block].append(tokens[1:])
    check(counted == 6, f"section {letter}: found {counted} of the 6 whole-sample rows")

    check(len(rows["groups"]) == len(h["groups"]), f"{letter}: group rows of TABLE 1")
    for tokens, g in zip(rows["groups"], h["groups"]):
        check(tokens[0] == g["group"], f"{letter}: console group {tokens[0]}, JSON {g['group']}")
        check_test_tokens(tokens[1:], g, f"{letter} group {g['group']}",
                          g["adjusted"] if letter == "B" else None)
    for block in ("fixed", "random"):
        groups = sec["pooled"][block]["groups"]
        check(len(rows[block]) == len(groups), f"{letter}: {block} group rows of TABLE 2")
        for tokens, p in zip(rows[block], groups):
            check(tokens[0] == p["group"], f"{letter} {block}: group {tokens[0]}/{p['group']}")
            check_pooled_tokens(tokens[1:], p, f"{letter} {block} group {p['group']}")


def check_comparison(text, c):
    found = 0
    for line in text.splitlines():
        tokens = line.split()
        for label, key in (("Traditional", "traditional"),
                           ("Phylogenetically-independent", "phylogenetic")):
            if tokens[:1] == [label] and len(tokens) == 5:
                fit = c[key]
                for token, name in zip(tokens[1:], ("aicFixed", "aicRandom", "devianceFixed",
                                                    "devianceRandom")):
                    agrees(token, fit[name], f"C {key} {name}")
                found += 1
    check(found == 2, f"section C: found {found} of 2 model rows")


def check_studies(data_path, doc):
    with open(data_path, "rb") as f:
        records = [line.split() for line in f.read().decode("latin-1").splitlines()]
    records = sorted((r[0], float(r[1]), float(r[2]), int(r[3])) for r in records if r)
    studies = sorted((s["species"], s["effectSize"], s["variance"], int(s["group"]))
                     for s in doc["studies"])
    check(records == studies, "JSON studies differ from the data file's records")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sylvara", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--xmllint", required=True)
    parser.add_argument("--rsvg", required=True)
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    paths = {kind: os.path.join(args.dir, "run." + kind) for kind in ("json", "csv", "svg")}
    for path in paths.values():
        if os.path.exists(path):
            os.remove(path)
    result = subprocess.run(
        [args.sylvara, "--no-wait", "--no-report", "--json", paths["json"], "--csv",
         paths["csv"], "--plot", paths["svg"], args.tree, args.data],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    check(result.returncode == 0, f"sylvara exited {result.returncode}: "
          f"{result.stderr.decode('latin-1').strip()}")
    if result.returncode == 0:
        report = result.stdout.decode("latin-1")
        doc = check_outputs.load_json(paths["json"])
        check(doc["treeFile"] == args.tree and doc["dataFile"] == args.data, "file names")
        tree = doc["tree"]
        check(f"# of tips = {tree['tips']}\n" in report, "tip count")
        check(f"ultrametric = {'true' if tree['ultrametric'] else 'false'}\n" in report,
              "ultrametric")
        check(f"# of polytomies = {tree['polytomies']}\n" in report, "polytomy count")
        check(len(doc["studies"]) == tree["tips"], "one study per tip")
        check_studies(args.data, doc)
        check_section(section_text(report, "A"), doc["sectionA"], "A")
        check_section(section_text(report, "B"), doc["sectionB"], "B")
        check_comparison(section_text(report, "C"), doc["sectionC"])
        check_outputs.check_heterogeneity_figures(doc, "$")
        check_outputs.check_csv(paths["csv"], doc)
        check_outputs.check_svg(paths["svg"], args.xmllint, args.rsvg, args.dir, doc["studies"],
                                400)

    for f in check_outputs.failures:
        print("FAIL:", f)
    print(f"check_run: {len(check_outputs.failures)} failures")
    return 1 if check_outputs.failures else 0


if __name__ == "__main__":
    sys.exit(main())
