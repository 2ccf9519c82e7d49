#!/usr/bin/env python3
"""Section A's heterogeneity and moment estimate of tau2 in exact rational arithmetic, for
effect-size tables whose weights 1/v lie hundreds of orders of magnitude apart.

Standard library only. Every variance and effect is the exact value of the double its text reads
as; Q(group) = sum w (y - mean)^2 about the group's exact weighted mean, Q_W their sum,
Q_T the same over all studies, tau2 = (Q_W - (k - m)) / S with
S = sum w - sum over groups of (sum w^2) / (sum w), 0 when Q_W < k - m or S = 0, and the
random-effects between-groups Q = Q_T* - Q_W* under the variances v + tau2 (tau2 rounded
to the nearest double first, as the program uses it).

    section_a_extreme_oracle.py DATA [SPECIES=VARIANCE ...]

prints "key value" lines with 17 significant digits: q_total, q_within, q_group_<code>, tau2,
q_between_random.
"""

import sys
from fractions import Fraction


def heterogeneity(rows):
    """(Q, sum w, sum w^2) of a list of (effect, variance)."""
    sw = sum(1 / v for _, v in rows)
    mean = sum(y / v for y, v in rows) / sw
    q = sum((y - mean) ** 2 / v for y, v in rows)
    return q, sw, sum(1 / (v * v) for _, v in rows)


def main():
    studies = []
    for line in open(sys.argv[1]):
        fields = line.split()
        if len(fields) == 4:
            effect, variance = Fraction(float(fields[1])), Fraction(float(fields[2]))
            studies.append([fields[0], effect, variance, fields[3]])
    for change in sys.argv[2:]:
        name, value = change.split("=")
        for s in studies:
            if s[0] == name:
                s[2] = Fraction(float(value))
    codes = []
    for s in studies:
        if s[3] not in codes:
            codes.append(s[3])

    def table(extra):
        groups = {c: [(s[1], s[2] + extra) for s in studies if s[3] == c] for c in codes}
        parts = {c: heterogeneity(groups[c]) for c in codes}
        total = heterogeneity([(s[1], s[2] + extra) for s in studies])[0]
        return total, parts

    total, parts = table(Fraction(0))
    within = sum(q for q, _, _ in parts.values())
    s = sum(sw - sw2 / sw for _, sw, sw2 in parts.values())
    df = len(studies) - len(codes)
    tau2 = Fraction(0) if within < df or s == 0 else (within - df) / s
    total_r, parts_r = table(Fraction(float(tau2)))
    within_r = sum(q for q, _, _ in parts_r.values())

    def show(key, value):
        print(key, "%.17g" % float(value))

    show("q_total", total)
    show("q_within", within)
    for c in codes:
        show("q_group_" + c, parts[c][0])
    show("tau2", tau2)
    show("q_between_random", total_r - within_r)


main()
