#!/usr/bin/env python3
"""Writes the real-sized fixture once: a random tree of 240 species with polytomies and
single-child nodes, written with 6-decimal lengths, and effect sizes in 12 groups (two of one
species, two of two). Deterministic; standard library only.

    make_realistic_fixture.py TREE_OUT DATA_OUT
"""
import random
import sys

rng = random.Random(20261222)
N_TIPS = 240


def build(names):
    """A random tree over the names: splits into 2-4 parts, now and then a single child."""
    if len(names) == 1:
        return names[0] + ":" + "%.6f" % rng.uniform(0.5, 20.0)
    parts = 2 if len(names) < 6 or rng.random() < 0.85 else rng.randint(3, 4)
    rng.shuffle(names)
    cuts = sorted(rng.sample(range(1, len(names)), parts - 1))
    groups = [names[a:b] for a, b in zip([0] + cuts, cuts + [len(names)])]
    text = "(" + ",".join(build(g) for g in groups) + "):" + "%.6f" % rng.uniform(0.1, 8.0)
    if rng.random() < 0.03:
        text = "(" + text + "):" + "%.6f" % rng.uniform(0.1, 3.0)
    return text


def main():
    names = ["Species_%03d" % i for i in range(N_TIPS)]
    tree = build(list(names))
    tree = tree[: tree.rfind(":")] + ";"
    with open(sys.argv[1], "w") as f:
        f.write(tree + "\n")
    codes = [1, 2, 3, 4, 5, 6, 7, 8]
    with open(sys.argv[2], "w") as f:
        order = list(names)
        rng.shuffle(order)
        for i, name in enumerate(order):
            if i < 2:
                code = 100 + i          # two groups of one species
            elif i < 6:
                code = 200 + (i - 2) // 2  # two groups of two species
            else:
                code = codes[i % len(codes)]
            effect = rng.gauss(0.1 * (code % 5), 0.35)
            f.write("%s %.4f %.5f %d\n" % (name, effect, rng.uniform(0.005, 0.12), code))


main()
