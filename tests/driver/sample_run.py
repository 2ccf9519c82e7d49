#!/usr/bin/env python3
"""Whole runs over many trees (--trees) and the pooling of slices (sylvara pool).

    sample_run.py --sylvara BIN --trees TREES.nex --data DATA.txt --dir WORKDIR --oracle ORACLE

Checks, on a NEXUS file of 20 trees:
- section E's figures against the independent computation of sample_oracle.py;
- the same bytes (console, JSON, CSV, SVG) with one thread and with eight, also on a sample
  of trees that are not ultrametric and large enough for LAPACK to use several threads, and
  there with a memory bound that holds one tree's matrices at a time, which says so;
- the report up to section E equal to a run of the first tree alone;
- three slices, pooled in a shuffled order, giving the bytes of the run over all the trees,
  and the refusal of slices that overlap, come from other data or from another tree file
  whose first trees agree;
- the same with section D (--multilevel) on every tree, with its model of evolution (the
  parameter's quantiles over the trees that identify it, computed here) and with the
  location-scale model (gamma by Rubin's rules, computed here, on five trees of another data set);
- the same trees written as Newick, one per ";", giving the same section E;
- a file whose fourth tree lacks a tip and has another, refused with both named;
- a pipe, which cannot be read twice, and a selection beyond the end of the file, refused.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


def run(args, cwd):
    p = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def newick_version(nexus_path, out_path):
    """The trees of the NEXUS file as plain Newick, names translated, one per line."""
    text = open(nexus_path, encoding="utf-8").read()
    table = dict(re.findall(r"^\s+(\d+) (Sp_\d+)", text, re.M))
    trees = re.findall(r"TREE \S+ = \[&R\] (.*);", text)
    with open(out_path, "w") as f:
        for t in trees:
            f.write(re.sub(r"(?<=[(,])(\d+):", lambda m: table[m.group(1)] + ":", t) + ";\n")


def dense_sample(trees_path, data_path, trees=3, tips=400):
    """Trees that are not ultrametric, large enough for a threaded factorisation to round
    otherwise than a single-threaded one: section B takes the dense route on each."""
    rng = random.Random(400)
    names = ["t%d" % i for i in range(tips)]
    with open(trees_path, "w") as f:
        for _ in range(trees):
            nodes = ["%s:%d" % (n, rng.randint(1, 9)) for n in names]
            while len(nodes) > 1:
                a, b = rng.sample(range(len(nodes)), 2)
                joined = "(%s,%s):%d" % (nodes[a], nodes[b], rng.randint(1, 9))
                nodes = [x for i, x in enumerate(nodes) if i not in (a, b)] + [joined]
            f.write(nodes[0].rsplit(":", 1)[0] + ";\n")
    with open(data_path, "w") as f:
        for i, n in enumerate(names):
            f.write("%s %.3f %.4f %d\n" % (n, rng.gauss(0.3, 0.3), rng.uniform(0.01, 0.1),
                                           1 + i % 4))


def main():
    parser = argparse.ArgumentParser()
    for name in ("--sylvara", "--trees", "--data", "--dir", "--oracle"):
        parser.add_argument(name, required=True)
    a = parser.parse_args()
    if os.path.isdir(a.dir):
        shutil.rmtree(a.dir)
    os.makedirs(a.dir)
    d = a.dir
    base = [a.sylvara, "--no-report", "--no-wait"]

    def whole(tag, *options, trees=a.trees):
        files = ["--json", tag + ".json", "--csv", tag + ".csv", "--plot", tag + ".svg"]
        status, out, err = run(base + list(options) + files + [trees, a.data], d)
        check(status == 0, "%s: exit status %d, %s" % (tag, status, err))
        return out

    # The independent computation, and the thread count that changes nothing.
    one = whole("one", "--trees", "all", "--threads", "1")
    many = whole("many", "--trees", "all", "--threads", "8")
    status = subprocess.run([sys.executable, a.oracle, a.trees, a.data, "--check",
                             os.path.join(d, "many.json")]).returncode
    check(status == 0, "section E differs from the independent computation")
    check(one == many, "the console report depends on the thread count")
    for ext in ("json", "csv", "svg"):
        check(read(os.path.join(d, "one." + ext)) == read(os.path.join(d, "many." + ext)),
              "the %s file depends on the thread count" % ext)
    check(b"RESULTS SECTION E. Phylogenetic uncertainty (20 trees)." in many,
          "no section E heading")

    # Up to section E, a run of the first tree alone (whose only extra is the notice that
    # the file holds more trees).
    status, single, err = run(base + [a.trees, a.data], d)
    check(status == 0 and "Used the first tree" in err, "the run of the first tree: " + err)
    head = many.split(b"\n\n\nRESULTS SECTION E.")[0]
    check(single.startswith(head) and len(head) > 1000,
          "sections A to C of the first tree differ from a run of that tree alone")

    # Slices, pooled in a shuffled order.
    for tag, trees in (("s1", "1-7"), ("s2", "8-15"), ("s3", "16-20"), ("s4", "5-9")):
        status, _, err = run(base + ["--trees", trees, "--json", tag + ".json", a.trees, a.data],
                             d)
        check(status == 0, "slice %s: %s" % (trees, err))
    status, pooled, err = run([a.sylvara, "pool", "--json", "pool.json", "--csv", "pool.csv",
                               "--plot", "pool.svg", "s3.json", "s1.json", "s2.json"], d)
    check(status == 0, "pool: " + err)
    for ext in ("json", "csv", "svg"):
        check(read(os.path.join(d, "pool." + ext)) == read(os.path.join(d, "many." + ext)),
              "the pooled %s file is not the one of the run over all the trees" % ext)
    def section_e(report):
        start = report.find(b"RESULTS SECTION E.")
        end = report.find(b"are quantiles over the trees.\n", start)
        return report[start:end]
    check(len(section_e(pooled)) > 1000 and section_e(pooled) == section_e(many),
          "pool prints another section E than the run over all the trees")
    status, _, err = run([a.sylvara, "pool", "s1.json", "s4.json"], d)
    check(status == 1 and "s1.json and s4.json both hold tree 5" in err, "overlap: " + err)
    with open(os.path.join(d, "other.txt"), "w") as f:
        f.write(open(a.data).read().replace(" 0.0628 ", " 0.0629 ", 1))
    status, _, err = run(base + ["--trees", "8-9", "--json", "other.json", a.trees, "other.txt"],
                         d)
    status, _, err = run([a.sylvara, "pool", "s1.json", "other.json"], d)
    check(status == 1 and "other.json was run on another data file than s1.json" in err,
          "other data: " + err)
    # Tree 12 of another file differs: its slice of trees 8-15 is refused even though trees
    # 1 to 7, which s1 holds, agree.
    with open(os.path.join(d, "later.nex"), "w") as f:
        f.write(re.sub(r"(TREE STATE_12000 = \[&R\] \(\(\(8:)24", r"\g<1>25",
                       open(a.trees).read()))
    status, _, err = run(base + ["--trees", "8-15", "--json", "later.json", "later.nex", a.data],
                         d)
    check(status == 0, "slice of later.nex: " + err)
    status, _, err = run([a.sylvara, "pool", "s1.json", "later.json", "s3.json"], d)
    check(status == 1 and "later.json was run on another tree file than s1.json" in err,
          "another tree file: " + err)

    # The dense route, where LAPACK on several threads would round otherwise than on one.
    dense_sample(os.path.join(d, "dense.nwk"), os.path.join(d, "dense.txt"))
    outputs = []
    for threads in ("1", "8"):
        status, out, err = run(base + ["--trees", "all", "--threads", threads, "--json",
                                       "dense_%s.json" % threads, "dense.nwk", "dense.txt"], d)
        check(status == 0, "dense sample on %s threads: %s" % (threads, err))
        outputs.append((out, read(os.path.join(d, "dense_%s.json" % threads))))
    check(outputs[0] == outputs[1], "on the dense route the figures depend on the thread count")
    # Each worker holds its tree's matrices, so the memory bound caps the trees at once.
    status, out, err = run(base + ["--trees", "all", "--threads", "8", "--memory-limit", "6M",
                                   "--json", "dense_bound.json", "dense.nwk", "dense.txt"], d)
    check(status == 0 and "that --memory-limit allows hold 1 tree at a time ACTION: Trees "
          "analysed 1 at a time, not 2" in err, "trees at a time within the memory bound: " + err)
    check((out, read(os.path.join(d, "dense_bound.json"))) == outputs[0],
          "fewer trees at a time change the figures")

    # Section D on every tree: its pooling, one thread against eight, slices against the whole.
    ml_one = whole("ml_one", "--trees", "all", "--multilevel", "--threads", "1")
    ml_many = whole("ml_many", "--trees", "all", "--multilevel", "--threads", "8")
    check(ml_one == ml_many, "with --multilevel the console report depends on the thread count")
    for ext in ("json", "csv", "svg"):
        check(read(os.path.join(d, "ml_one." + ext)) == read(os.path.join(d, "ml_many." + ext)),
              "with --multilevel the %s file depends on the thread count" % ext)
    status = subprocess.run([sys.executable, a.oracle, a.trees, a.data, "--check",
                             os.path.join(d, "ml_many.json")]).returncode
    check(status == 0, "with --multilevel section E differs from the independent computation")
    for tag, trees in (("m1", "1-10"), ("m2", "11-20")):
        status, _, err = run(base + ["--trees", trees, "--multilevel", "--json", tag + ".json",
                                     a.trees, a.data], d)
        check(status == 0, "slice %s with --multilevel: %s" % (trees, err))
    status, _, err = run([a.sylvara, "pool", "--json", "ml_pool.json", "--csv", "ml_pool.csv",
                          "m2.json", "m1.json"], d)
    check(status == 0, "pool with --multilevel: " + err)
    for ext in ("json", "csv"):
        check(read(os.path.join(d, "ml_pool." + ext)) == read(os.path.join(d, "ml_many." + ext)),
              "with --multilevel the pooled %s file is not the whole run's" % ext)
    status, _, err = run([a.sylvara, "pool", "m1.json", "s2.json"], d)
    check(status == 1 and 's2.json was run with other options than m1.json (no options '
          'against "--multilevel")' in err, "mixed analyses: " + err)

    # A model of evolution on every tree: its parameter's spread over the trees that identified
    # it, by type-7 quantiles computed here, and slices pooled as the whole run.
    ou = whole("ou", "--trees", "all", "--multilevel", "--evolution", "OU", "--threads", "3")
    e = json.load(open(os.path.join(d, "ou.json")))["sectionE"]
    fits = [t["sectionD"]["evolution"] for t in e["perTree"]]
    alphas = sorted(f["estimate"] for f in fits if f["identified"])
    flat = [t["tree"] for t, f in zip(e["perTree"], fits) if not f["identified"]]
    def quantile(p):
        h = (len(alphas) - 1) * p
        i = min(int(h), len(alphas) - 2)
        return alphas[i] + (h - i) * (alphas[i + 1] - alphas[i])
    pooled_ou = e["pooled"]["sectionD"]["evolution"]
    check(0 < len(alphas) < 20 and pooled_ou["identified"] == len(alphas)
          and pooled_ou["notIdentifiedTrees"] == flat,
          "the trees that identified alpha are not those of the trees' fits")
    for key, p in (("median", 0.5), ("lower", 0.025), ("upper", 0.975)):
        check(abs(pooled_ou["estimate"][key] - quantile(p)) <= 1e-12 * max(1.0, quantile(p)),
              "the %s of alpha over the trees is not its type-7 quantile" % key)
    check(b"alpha (%d of 20 trees)" % len(alphas) in ou and
          b"alpha not identified" in ou, "no line of alpha in section E")
    for tag, trees in (("o1", "1-6"), ("o2", "7-20")):
        status, _, err = run(base + ["--trees", trees, "--multilevel", "--evolution", "OU",
                                     "--json", tag + ".json", a.trees, a.data], d)
        check(status == 0, "slice %s with --evolution OU: %s" % (trees, err))
    status, pooled, err = run([a.sylvara, "pool", "--json", "ou_pool.json", "--csv",
                               "ou_pool.csv", "o2.json", "o1.json"], d)
    check(status == 0, "pool with --evolution OU: " + err)
    for ext in ("json", "csv"):
        check(read(os.path.join(d, "ou_pool." + ext)) == read(os.path.join(d, "ou." + ext)),
              "with --evolution OU the pooled %s file is not the whole run's" % ext)
    check(section_e(pooled) == section_e(ou), "with --evolution OU pool prints another section E")
    status, _, err = run([a.sylvara, "pool", "o1.json", "m2.json"], d)
    check(status == 1 and '("--multilevel" against "--multilevel --evolution OU")' in err,
          "slices of another model of evolution: " + err)

    # The location-scale model on every tree: each gamma pooled by Rubin's rules on
    # k - p - s complete-data df, computed here, and slices pooled as the whole run.
    fixtures = os.path.dirname(a.data)
    nested = open(os.path.join(fixtures, "multilevel_nested_tree.nwk")).read().strip()
    stretch = random.Random(3)
    with open(os.path.join(d, "scale_trees.nwk"), "w") as f:
        for _ in range(5):
            f.write(nested + "\n")
            nested = re.sub(r":([0-9.]+)", lambda m: ":%.6f" % (float(m.group(1)) *
                            stretch.uniform(0.5, 1.5)), nested)
    scale_data = os.path.join(fixtures, "multilevel_scale_data.csv")
    scale_args = ["--multilevel", "--mods", "habitat", "--scale-mods", "x,habitat", "--factors",
                  "habitat"]
    for tag, trees in (("g", "all"), ("g1", "1-2"), ("g2", "3-5")):
        status, _, err = run(base + ["--trees", trees] + scale_args + ["--json", tag + ".json",
                             "--csv", tag + ".csv", "scale_trees.nwk", scale_data], d)
        check(status == 0, "--scale-mods over trees %s: %s" % (trees, err))
    e = json.load(open(os.path.join(d, "g.json")))["sectionE"]
    for j, pooled_g in enumerate(e["pooled"]["sectionD"]["scaleCoefficients"]):
        fits = [t["sectionD"]["locationScale"]["scaleCoefficients"][j] for t in e["perTree"]]
        m = len(fits)
        mean = sum(f["estimate"] for f in fits) / m
        within = sum(f["se"] ** 2 for f in fits) / m
        between = sum((f["estimate"] - mean) ** 2 for f in fits) / (m - 1)
        total = within + (1 + 1 / m) * between
        share = (1 + 1 / m) * between / total
        complete = e["perTree"][0]["sectionD"]["effects"] - 2 - 3
        observed = (complete + 1) / (complete + 3) * complete * (1 - share)
        df = 1 / (share ** 2 / (m - 1) + 1 / observed)
        for key, value in (("mean", mean), ("totalVariance", total), ("df", df)):
            check(abs(pooled_g[key] - value) <= 1e-10 * abs(value),
                  "gamma %s: %s is not Rubin's" % (pooled_g["name"], key))
    status, _, err = run([a.sylvara, "pool", "--json", "g_pool.json", "--csv", "g_pool.csv",
                          "g2.json", "g1.json"], d)
    check(status == 0, "pool with --scale-mods: " + err)
    for ext in ("json", "csv"):
        check(read(os.path.join(d, "g_pool." + ext)) == read(os.path.join(d, "g." + ext)),
              "with --scale-mods the pooled %s file is not the whole run's" % ext)

    # Figures pool does not read back (the first tree's bias tests) are written back as they
    # stand; the CSV table, which would need them, is refused.
    for tag, trees in (("b", "all"), ("b1", "1-12"), ("b2", "13-20")):
        status, _, err = run(base + ["--trees", trees, "--multilevel", "--bias-tests", "--json",
                                     tag + ".json", a.trees, a.data], d)
        check(status == 0, "--bias-tests over trees %s: %s" % (trees, err))
    status, _, err = run([a.sylvara, "pool", "--json", "b_pool.json", "b2.json", "b1.json"], d)
    check(status == 0 and read(os.path.join(d, "b_pool.json")) == read(os.path.join(d, "b.json")),
          "with --bias-tests the pooled JSON is not the whole run's: " + err)
    status, _, err = run([a.sylvara, "pool", "--csv", "b_pool.csv", "b2.json", "b1.json"], d)
    check(status == 1 and "cannot write their CSV table" in err, "CSV with bias tests: " + err)

    # The same trees as Newick, one tree per ";".
    newick = os.path.join(d, "trees.nwk")
    newick_version(a.trees, newick)
    whole("newick", "--trees", "all", trees=newick)
    e_nexus = json.load(open(os.path.join(d, "many.json")))["sectionE"]
    e_newick = json.load(open(os.path.join(d, "newick.json")))["sectionE"]
    # Only the digest of the tree file differs, which is computed independently here.
    for e, path in ((e_nexus, a.trees), (e_newick, newick)):
        check(e["fingerprint"].pop("treeFileSha256") == hashlib.sha256(read(path)).hexdigest(),
              "the tree file's SHA-256 of %s is not that of its bytes" % path)
    check(e_nexus == e_newick, "the Newick file gives another section E than the NEXUS file")

    # A tree with another tip set, and a selection beyond the file.
    lines = open(newick).read().splitlines()
    lines[3] = lines[3].replace("Sp_07:", "Sp_99:")
    with open(os.path.join(d, "tips.nwk"), "w") as f:
        f.write("\n".join(lines) + "\n")
    status, _, err = run(base + ["--trees", "all", "tips.nwk", a.data], d)
    check(status == 1 and "tips.nwk, tree 4: every tree must have the tips of tree 1" in err
          and 'tips not in tree 1: "Sp_99"' in err and 'tips of tree 1 it lacks: "Sp_07"' in err,
          "differing tip set: " + err)
    os.mkfifo(os.path.join(d, "pipe.nex"))
    status, _, err = run(base + ["--trees", "all", "pipe.nex", a.data], d)
    check(status == 1 and "must be a regular file, not a pipe" in err, "a pipe: " + err)
    status, _, err = run(base + ["--trees", "15-25", a.trees, a.data], d)
    check(status == 1 and "holds 20 trees, but --trees 15-25 asks for tree 25" in err,
          "selection beyond the file: " + err)

    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
