#!/usr/bin/env python3
"""Writes the fixture of the tree-sample tests: a NEXUS file of 20 trees on one set of 30
species (random shapes; trees 1 to 14 ultrametric with whole-number node heights, so that they
are ultrametric exactly; trees 15 to 20 not), and an effect-size table in three groups.

    sample_make_fixture.py TREES.nex DATA.txt
"""

import random
import sys

SPECIES = ["Sp_%02d" % i for i in range(1, 31)]


def random_tree(rng, ultrametric):
    # Coalescent-like joining of random pairs; heights are whole numbers so that the lengths
    # written are exact and every tip of an ultrametric tree is at the same height.
    nodes = [(name, 0) for name in SPECIES]
    rng.shuffle(nodes)
    height = 0
    while len(nodes) > 1:
        height += rng.randint(1, 6)
        i, j = sorted(rng.sample(range(len(nodes)), 2))
        (a, ha), (b, hb) = nodes[i], nodes[j]
        la = height - ha
        lb = height - hb
        if not ultrametric:
            la += rng.randint(0, 4) if a.startswith("Sp") else 0
            lb += rng.randint(0, 4) if b.startswith("Sp") else 0
        joined = "(%s:%d,%s:%d)" % (a, la, b, lb)
        del nodes[j]
        del nodes[i]
        nodes.append((joined, height))
    return nodes[0][0]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    rng = random.Random(14)
    numbers = {name: str(i + 1) for i, name in enumerate(SPECIES)}
    with open(argv[1], "w") as f:
        f.write("#NEXUS\n[20 random trees on 30 species]\nBEGIN TREES;\n  TRANSLATE\n")
        f.write(",\n".join("    %s %s" % (numbers[s], s) for s in SPECIES) + "\n  ;\n")
        for t in range(1, 21):
            text = random_tree(rng, t <= 14)
            for s in sorted(SPECIES, key=len, reverse=True):
                text = text.replace(s + ":", numbers[s] + ":")
            f.write("  TREE STATE_%d = [&R] %s;\n" % (t * 1000, text))
        f.write("END;\n")
    with open(argv[2], "w") as f:
        for i, s in enumerate(SPECIES):
            group = 1 + i % 3
            effect = round(rng.gauss(0.3 + 0.1 * group, 0.25), 3)
            variance = round(rng.uniform(0.01, 0.08), 4)
            f.write("%s %s %s %d\n" % (s, effect, variance, group))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
