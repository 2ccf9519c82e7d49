#!/usr/bin/env python3
"""Independent figures of section E (phylogenetic uncertainty) for a file of many trees.

Standard library only. Each tree is cut from the file here (NEXUS TREE statements with their
block's TRANSLATE table, or one Newick tree per ";"), and its sections B and C come from
sectionb_oracle.py (its own parse, matrices, pruning and GLS). Pooled here, from the textbook
formulas: Rubin's rules with the Barnard & Rubin (1999) degrees of freedom (complete-data
df n - 1 for an estimate from n studies), the t quantile by integrating the density in the
angle theta = atan(t / sqrt(df)) with Gauss-Legendre rules, and sample quantiles of R's
type 7.

    sample_oracle.py TREES DATA [FROM TO]                 prints "key value" lines
    sample_oracle.py TREES DATA [FROM TO] --check JSON    exits 1 unless the program's JSON
                                                          document agrees to 1e-9

With --multilevel, section D cannot be fitted here; its pooling is checked from the program's
own per-tree fits in the JSON document.
"""

import json
import math
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sectionb_oracle  # noqa: E402


# ---------------------------------------------------------------- trees of a file

def strip_comments(text):
    out = []
    depth = 0
    for c in text:
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def trees_of(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if not text.lstrip().lower().startswith("#nexus"):
        return [t + ";" for t in strip_comments(text).split(";") if t.strip()]
    trees = []
    table = {}
    for statement in strip_comments(text).split(";"):
        words = statement.split()
        if not words:
            continue
        command = words[0].lower()
        if command == "begin":
            table = {}
        elif command == "translate":
            for entry in " ".join(words[1:]).split(","):
                key, name = entry.split()
                table[key] = name
        elif command in ("tree", "utree"):
            newick = "".join(statement.split("=", 1)[1].split())
            if table:
                newick = re.sub(r"([(,])([^(),:;]+):",
                                lambda m: m.group(1) + table.get(m.group(2), m.group(2)) + ":",
                                newick)
            trees.append(newick + ";")
    return trees


def tree_figures(newick, data_path):
    with tempfile.NamedTemporaryFile("w", suffix=".tre", delete=False) as f:
        f.write(newick)
        name = f.name
    try:
        return dict(sectionb_oracle.figures(name, data_path))
    finally:
        os.unlink(name)


# ---------------------------------------------------------------- Student's t

def gauss_legendre(n):
    nodes, weights = [], []
    for i in range(1, n + 1):
        x = math.cos(math.pi * (i - 0.25) / (n + 0.5))
        for _ in range(100):
            p0, p1 = 1.0, x
            for k in range(2, n + 1):
                p0, p1 = p1, ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
            dp = n * (x * p1 - p0) / (x * x - 1)
            dx = p1 / dp
            x -= dx
            if abs(dx) < 1e-16:
                break
        nodes.append(x)
        weights.append(2.0 / ((1 - x * x) * dp * dp))
    return nodes, weights


NODES, WEIGHTS = gauss_legendre(20)


def cos_power_integral(theta, power, panels=64):
    """Integral of cos(u)**power for u from 0 to theta."""
    total = 0.0
    h = theta / panels
    for p in range(panels):
        mid = (p + 0.5) * h
        for x, w in zip(NODES, WEIGHTS):
            total += w * math.cos(mid + 0.5 * h * x) ** power
    return total * 0.5 * h


def t_quantile_975(df):
    """t with P(0 < T < t) = 0.475: with t = sqrt(df) tan(theta) the density of theta is
    cos(theta)^(df - 1) / B(df/2, 1/2)."""
    if math.isinf(df):
        df = 1e300
    if df > 1e7:
        # P(0 < Z < z) = 0.475 for the normal limit, by bisection on erf.
        lo, hi = 0.0, 10.0
        for _ in range(200):
            mid = 0.5 * (lo + hi)
            if 0.5 * math.erf(mid / math.sqrt(2.0)) < 0.475:
                lo = mid
            else:
                hi = mid
        return 0.5 * (lo + hi)
    beta = math.exp(math.lgamma(df / 2) + math.lgamma(0.5) - math.lgamma(df / 2 + 0.5))
    target = 0.475 * beta
    lo, hi = 0.0, math.pi / 2
    theta = math.atan(2.0 / math.sqrt(df))
    for _ in range(100):
        value = cos_power_integral(theta, df - 1) - target
        if value < 0:
            lo = theta
        else:
            hi = theta
        step = value / math.cos(theta) ** (df - 1)
        candidate = theta - step
        if not lo < candidate < hi:
            candidate = 0.5 * (lo + hi)
        if abs(candidate - theta) < 1e-15:
            theta = candidate
            break
        theta = candidate
    return math.sqrt(df) * math.tan(theta)


# ---------------------------------------------------------------- pooling

def rubin(estimates, variances, complete_df):
    m = len(estimates)
    qbar = sum(estimates) / m
    w = sum(variances) / m
    out = {"mean": qbar, "withinVariance": w}
    if m < 2:
        return out
    b = sum((q - qbar) ** 2 for q in estimates) / (m - 1)
    t = w + (1 + 1 / m) * b
    riv = (1 + 1 / m) * b / w
    out.update(betweenVariance=b, totalVariance=t, riv=riv)
    if complete_df <= 0:
        return out
    lam = (1 + 1 / m) * b / t
    df_old = (m - 1) / lam ** 2 if lam > 0 else math.inf
    df_obs = (complete_df + 1) / (complete_df + 3) * complete_df * (1 - lam)
    df = df_obs if math.isinf(df_old) else df_old * df_obs / (df_old + df_obs)
    half = t_quantile_975(df) * math.sqrt(t)
    out.update(df=df, fmi=(riv + 2 / (df + 3)) / (riv + 1), lower=qbar - half, upper=qbar + half)
    return out


def quantile7(values, p):
    x = sorted(values)
    h = (len(x) - 1) * p
    lo = math.floor(h)
    hi = min(lo + 1, len(x) - 1)
    return x[lo] + (h - lo) * (x[hi] - x[lo])


def spread(values):
    return {"mean": sum(values) / len(values), "median": quantile7(values, 0.5),
            "lower": quantile7(values, 0.025), "upper": quantile7(values, 0.975)}


def figures(trees_path, data_path, first=1, last=None):
    trees = trees_of(trees_path)
    last = last or len(trees)
    per_tree = [tree_figures(trees[i - 1], data_path) for i in range(first, last + 1)]
    one = per_tree[0]
    labels = [key.split(".")[2] for key in one
              if key.startswith("B.fixedGroup.") and key.endswith(".count")]
    out = {"E.trees": len(per_tree)}

    def pool(prefix, key):
        count = one[key + ".count"]
        r = rubin([f[key + ".mean"] for f in per_tree],
                  [f[key + ".variance"] for f in per_tree], count - 1)
        for name, value in r.items():
            out["%s.%s" % (prefix, name)] = value

    def spread_of(prefix, key):
        for name, value in spread([f[key] for f in per_tree]).items():
            out["%s.%s" % (prefix, name)] = value

    pool("E.fixed.all", "B.fixedAll")
    pool("E.random.all", "B.randomAll")
    for g in labels:
        pool("E.fixed.group." + g, "B.fixedGroup." + g)
        pool("E.random.group." + g, "B.randomGroup." + g)
        spread_of("E.heterogeneity.group." + g, "B.group.%s.q" % g)
    spread_of("E.heterogeneity.between", "B.between.q")
    spread_of("E.heterogeneity.within", "B.within.q")
    spread_of("E.heterogeneity.total", "B.total")
    spread_of("E.heterogeneity.randomBetween", "B.betweenRandom.q")
    for name in ("aicFixed", "aicRandom", "devianceFixed", "devianceRandom"):
        spread_of("E.fit." + name, "C.phylogenetic." + name)
    for i, f in enumerate(per_tree):
        tree = first + i
        for key in ("B.fixedAll.mean", "B.fixedAll.variance", "B.randomAll.mean", "B.within.q"):
            out["tree.%d.%s" % (tree, key)] = f[key]
    return out


# ---------------------------------------------------------------- the program's document

def multilevel_figures(document):
    """Section D pooled here from the program's own per-tree fits (sections D of perTree, whose
    figures the multilevel tests check against an independent fit): Rubin's rules with
    complete-data df k - p, and spreads."""
    entries = document["sectionE"]["perTree"]
    fits = [e["sectionD"] for e in entries]
    out = {}
    first = fits[0]
    k = first["effects"]
    p = len(first["coefficients"])
    for c, coefficient in enumerate(first["coefficients"]):
        r = rubin([f["coefficients"][c]["estimate"] for f in fits],
                  [f["coefficients"][c]["se"] ** 2 for f in fits], k - p)
        for name, value in r.items():
            out["D.coefficient.%s.%s" % (coefficient["name"], name)] = value
    for c, component in enumerate(first["varianceComponents"]):
        for name, value in spread([f["varianceComponents"][c]["sigma2"] for f in fits]).items():
            out["D.variance.%s.%s" % (component["level"], name)] = value
    for key in ("AIC", "deviance", "QE"):
        for name, value in spread([f[key] for f in fits]).items():
            out["D.fit.%s.%s" % (key, name)] = value
    return out


def program_multilevel(document):
    d = document["sectionE"]["pooled"]["sectionD"]
    out = {}
    for row in d["coefficients"]:
        for name, value in row.items():
            if name != "name":
                out["D.coefficient.%s.%s" % (row["name"], name)] = value
    for row in d["varianceComponents"]:
        for name, value in row.items():
            if name != "level":
                out["D.variance.%s.%s" % (row["level"], name)] = value
    for key, s in d["fit"].items():
        for name, value in s.items():
            out["D.fit.%s.%s" % (key, name)] = value
    return out


def program_figures(document):
    e = document["sectionE"]
    out = {"E.trees": e["trees"]}
    b = e["pooled"]["sectionB"]
    for model in ("fixed", "random"):
        for name, value in b[model]["all"].items():
            out["E.%s.all.%s" % (model, name)] = value
        for row in b[model]["groups"]:
            for name, value in row.items():
                if name != "group":
                    out["E.%s.group.%s.%s" % (model, row["group"], name)] = value
    h = b["heterogeneity"]
    for key in ("between", "within", "total", "randomBetween"):
        for name, value in h[key].items():
            out["E.heterogeneity.%s.%s" % (key, name)] = value
    for row in h["groups"]:
        for name, value in row.items():
            if name != "group":
                out["E.heterogeneity.group.%s.%s" % (row["group"], name)] = value
    for key, s in e["pooled"]["sectionC"]["phylogenetic"].items():
        for name, value in s.items():
            out["E.fit.%s.%s" % (key, name)] = value
    for entry in e["perTree"]:
        s = entry["sectionB"]
        prefix = "tree.%d." % entry["tree"]
        out[prefix + "B.fixedAll.mean"] = s["pooled"]["fixed"]["all"]["mean"]
        out[prefix + "B.fixedAll.variance"] = s["pooled"]["fixed"]["all"]["variance"]
        out[prefix + "B.randomAll.mean"] = s["pooled"]["random"]["all"]["mean"]
        out[prefix + "B.within.q"] = s["heterogeneity"]["within"]["Q"]
    return out


def main(argv):
    args = argv[1:]
    check = None
    if len(args) >= 2 and args[-2] == "--check":
        check = args[-1]
        args = args[:-2]
    if len(args) not in (2, 4):
        sys.exit(__doc__)
    first, last = (int(args[2]), int(args[3])) if len(args) == 4 else (1, None)
    mine = figures(args[0], args[1], first, last)
    if check is None:
        for key, value in mine.items():
            print(key, repr(value))
        return 0
    with open(check, encoding="utf-8") as f:
        document = json.load(f)
    theirs = program_figures(document)
    if "sectionD" in document["sectionE"]["pooled"]:
        mine.update(multilevel_figures(document))
        theirs.update(program_multilevel(document))
    bad = 0
    if sorted(mine) != sorted(k for k in theirs if theirs[k] is not None or k in mine):
        missing = sorted(set(mine) ^ set(theirs))
        print("the figures differ in their keys: " + ", ".join(missing[:20]))
        bad += 1
    for key, expected in mine.items():
        actual = theirs.get(key)
        if actual is None or abs(actual - expected) > 1e-9 * max(abs(expected), 1.0):
            print("%s: oracle %r, program %r" % (key, expected, actual))
            bad += 1
    print("%d figures compared, %d differ" % (len(mine), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
