#!/usr/bin/env python3
"""Section B's fixed-effects heterogeneity in 500-digit decimal arithmetic, for data whose
weights 1/v lie hundreds of orders of magnitude apart (or whose effects are huge).

Standard library only. Its own Newick parse and shared-branch matrix M (the root distance of
each pair's most recent common ancestor); R(i, j) = M(i, j)/((M(i, i) + M(j, j))/2), inverted
exactly in rationals; V = S·R·S, S = diag(√v), so W = S⁻¹R⁻¹S⁻¹. A group's pruned tree is rooted
at its members' most recent common ancestor: M_g = M − (that ancestor's root distance).
Q(y, V, X) = min over β of (y − Xβ)′W(y − Xβ), from the normal equations in 500 digits, which
absorb the cancellation of a weight of 1e300 against weights of order 10.

    extreme_weights_oracle.py TREE DATA [--blocks] [SPECIES=VARIANCE | SPECIES@EFFECT ...]

With --blocks a group's covariance is the principal submatrix of V instead (no pruning).

prints "key value" lines with 17 significant digits: q_total, q_within, q_group_<label>,
loglik_fixed (the common-mean log-likelihood at s² = Q_T/(k − 1), 2π taken as 6.2831853).
"""

import sys
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 500
TWO_PI = Decimal("6.2831853")


def build_m(text):
    """Tip names and M from the tree text, by an explicit clade walk."""
    text = "".join(text.split())
    names = []
    clades = []  # (set of tip indices, branch length)
    open_sets = []
    i = 0
    last = None  # the tip index set just closed (a tip or a clade)
    while i < len(text):
        c = text[i]
        if c == "(":
            open_sets.append(set())
            i += 1
        elif c == ")":
            last = open_sets.pop()
            for s in open_sets:
                s |= last
            i += 1
        elif c == ",":
            i += 1
        elif c == ";":
            i += 1
        elif c == ":":
            j = i + 1
            while j < len(text) and text[j] not in ",);":
                j += 1
            clades.append((last, Fraction(text[i + 1:j])))
            i = j
        else:
            j = i
            while j < len(text) and text[j] not in ":,);":
                j += 1
            names.append(text[i:j])
            last = {len(names) - 1}
            for s in open_sets:
                s |= last
            i = j
    k = len(names)
    m = [[Fraction(0)] * k for _ in range(k)]
    for members, length in clades:
        for a in members:
            for b in members:
                m[a][b] += length
    return names, m


def inverse(a):
    n = len(a)
    aug = [row[:] + [Fraction(int(i == j)) for j in range(n)] for i, row in enumerate(a)]
    for col in range(n):
        piv = next(r for r in range(col, n) if aug[r][col] != 0)
        aug[col], aug[piv] = aug[piv], aug[col]
        p = aug[col][col]
        aug[col] = [x / p for x in aug[col]]
        for r in range(n):
            if r != col and aug[r][col] != 0:
                f = aug[r][col]
                aug[r] = [x - f * y for x, y in zip(aug[r], aug[col])]
    return [row[n:] for row in aug]


def determinant(a):
    a = [row[:] for row in a]
    n = len(a)
    det = Fraction(1)
    for col in range(n):
        piv = next(r for r in range(col, n) if a[r][col] != 0)
        if piv != col:
            a[col], a[piv] = a[piv], a[col]
            det = -det
        det *= a[col][col]
        for r in range(col + 1, n):
            f = a[r][col] / a[col][col]
            a[r] = [x - f * y for x, y in zip(a[r], a[col])]
    return det


def dec(f):
    return Decimal(f.numerator) / Decimal(f.denominator)


def solve(a, b):
    """Gaussian elimination in Decimal, partial pivoting."""
    n = len(a)
    aug = [row[:] + [b[i]] for i, row in enumerate(a)]
    for col in range(n):
        piv = max(range(col, n), key=lambda r: abs(aug[r][col]))
        aug[col], aug[piv] = aug[piv], aug[col]
        for r in range(col + 1, n):
            f = aug[r][col] / aug[col][col]
            aug[r] = [x - f * y for x, y in zip(aug[r], aug[col])]
    x = [Decimal(0)] * n
    for i in reversed(range(n)):
        x[i] = (aug[i][n] - sum(aug[i][j] * x[j] for j in range(i + 1, n))) / aug[i][i]
    return x


def residual_q(y, w, x):
    """min over β of (y − Xβ)′W(y − Xβ), X given by columns."""
    n = len(y)
    wy = [sum(w[i][j] * y[j] for j in range(n)) for i in range(n)]
    wx = [[sum(w[i][j] * col[j] for j in range(n)) for i in range(n)] for col in x]
    a = [[sum(ci[i] * wxj[i] for i in range(n)) for wxj in wx] for ci in x]
    b = [sum(ci[i] * wy[i] for i in range(n)) for ci in x]
    beta = solve(a, b)
    return sum(y[i] * wy[i] for i in range(n)) - sum(bi * be for bi, be in zip(b, beta))


def weights(m, rows, variances):
    """W = S⁻¹R⁻¹S⁻¹ on the given rows of M, and ln det V."""
    sub = [[m[a][b] for b in rows] for a in rows]
    r = [[sub[i][j] / ((sub[i][i] + sub[j][j]) / 2) for j in range(len(rows))]
         for i in range(len(rows))]
    rinv = inverse(r)
    s = [Decimal(variances[a]).sqrt() for a in rows]
    w = [[dec(rinv[i][j]) / (s[i] * s[j]) for j in range(len(rows))] for i in range(len(rows))]
    ln_det = dec(determinant(r)).ln() + sum(Decimal(variances[a]).ln() for a in rows)
    return w, ln_det


def main():
    tree_text = open(sys.argv[1]).read()
    names, m = build_m(tree_text)
    records = {}
    for line in open(sys.argv[2]):
        fields = line.split()
        if len(fields) == 4:
            records[fields[0]] = [fields[1], fields[2], fields[3]]
    changes = sys.argv[3:]
    blocks = "--blocks" in changes
    changes = [c for c in changes if c != "--blocks"]
    for change in changes:
        if "=" in change:
            species, value = change.split("=")
            records[species][1] = value
        else:
            species, value = change.split("@")
            records[species][0] = value
    k = len(names)
    y = [Decimal(records[n][0]) for n in names]
    v = [Decimal(records[n][1]) for n in names]
    codes = [records[n][2] for n in names]
    labels = list(dict.fromkeys(codes))
    everyone = list(range(k))
    w, ln_det = weights(m, everyone, v)
    ones = [Decimal(1)] * k
    q_total = residual_q(y, w, [ones])
    indicators = [[Decimal(int(c == g)) for c in codes] for g in labels]
    q_within = residual_q(y, w, indicators)
    out = [("q_total", q_total), ("q_within", q_within)]
    for g in labels:
        rows = [i for i in everyone if codes[i] == g]
        ancestor = 0 if blocks else min(m[a][b] for a in rows for b in rows)
        mg = [[m[a][b] - ancestor if a in rows and b in rows else Fraction(0) for b in everyone]
              for a in everyone]
        wg, _ = weights(mg, rows, v)
        out.append(("q_group_" + g, residual_q([y[i] for i in rows], wg, [[Decimal(1)] * len(rows)])))
    scale = q_total / (k - 1)
    loglik = -(ln_det + k * (TWO_PI * scale).ln()) / 2 - Decimal(k - 1) / 2
    out.append(("loglik_fixed", loglik))
    for key, value in out:
        print("%s %s" % (key, format(value, ".17g")))


if __name__ == "__main__":
    main()
