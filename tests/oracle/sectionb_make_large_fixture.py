#!/usr/bin/env python3
"""Writes the real-sized section B fixture: 300 species on a tree with polytomies, single-child
nodes, zero-length internal branches and lengths of up to 9 significant digits, and twelve
groups, mostly clades, one scattered over the tree, two of one species and one of two; effects
carry a phylogenetic signal. The committed files are the reference; this only documents them.

    sectionb_make_large_fixture.py TREE_OUT DATA_OUT
"""

import random
import sys

SPECIES = 300


def main(tree_out, data_out):
    rng = random.Random(20110512)
    # Subtrees joined bottom-up; each entry is (text, its tips in tip order).
    pool = [("sp%03d" % i, ["sp%03d" % i]) for i in range(SPECIES)]
    lengths = {}
    while len(pool) > 1:
        take = min(len(pool), rng.choice([2, 2, 2, 2, 3, 3, 4, 5]))
        picked = [pool.pop(rng.randrange(len(pool))) for _ in range(take)]
        parts = []
        for text, _ in picked:
            r = rng.random()
            if r < 0.05:
                length = "0"
            elif r < 0.12:
                length = "%.9g" % rng.uniform(0.1, 3.0)
            else:
                length = "%.3g" % rng.uniform(0.05, 4.0)
            parts.append("%s:%s" % (text, length))
        text = "(" + ",".join(parts) + ")"
        if rng.random() < 0.03:
            text = "(%s:%.3g)" % (text, rng.uniform(0.1, 1.0))  # a single-child node
        pool.append((text, [t for _, tips in picked for t in tips]))
    text, order = pool[0]

    # Groups: contiguous runs of the tip order are clades or near-clades.
    codes = {}
    sizes = [40, 35, 30, 28, 26, 24, 22, 20, 1, 2, 1, 2]
    labels = [3, 7, 1, 12, 5, 9, 4, 8, 21, 30, 44, 2]
    scattered = 11  # group label 2 takes every 13th species instead of a run
    at = 0
    runs = [i for i in range(len(sizes)) if i != scattered]
    for i in range(0, SPECIES, 13):
        codes[order[i]] = labels[scattered]
    rest = [s for s in order if s not in codes]
    for i in runs:
        for s in rest[at:at + sizes[i]]:
            codes[s] = labels[i]
        at += sizes[i]
    for s in rest[at:]:
        codes[s] = labels[0]

    # Effects: a group mean, a random walk down the tip order (neighbours are relatives), noise.
    means = {label: rng.uniform(-0.5, 1.0) for label in labels}
    walk = 0.0
    with open(data_out, "w") as f:
        records = []
        for s in order:
            walk += rng.gauss(0.0, 0.08)
            variance = round(rng.uniform(0.01, 0.4), 4)
            effect = round(means[codes[s]] + walk + rng.gauss(0.0, 0.3), 3)
            records.append("%-8s %7.3f %7.4f %3d" % (s, effect, variance, codes[s]))
        rng.shuffle(records)  # the file order is not the tip order
        f.write("\n".join(records) + "\n")
    with open(tree_out, "w") as f:
        # Several lines broken after commas, as tree files often come.
        line = ""
        for piece in (text + ";").split(","):
            if len(line) > 90:
                f.write(line + "\n")
                line = ""
            line += piece + ","
        f.write(line[:-1] + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
