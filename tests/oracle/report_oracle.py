#!/usr/bin/env python3
"""Independent computation of the traditional analysis and of its two report tables.

Reads "effect variance group" records (one study per line, tip order) and writes section A's
TABLE 1 and TABLE 2 exactly as the program must print them (code page 437 bytes). The
statistics use closed forms for a diagonal covariance and the chi-square tail for integer
degrees of freedom through erfc and finite sums, not the incomplete-gamma routines of the
program. Standard library only.
"""
import math
import struct
import sys

TWO_PI = 6.2831853
H, D, SIGMA, SQUARED, DELTA = b"\xc4", b"\xcd", b"\xe5", b"\xfd", b"\xeb"


def chi_square_tail(x, df):
    """P(X > x) for X ~ chi-square(df), integer df >= 1."""
    x = max(x, 0.0)
    if df % 2 == 0:
        term, total = 1.0, 1.0
        for i in range(1, df // 2):
            term *= (x / 2) / i
            total += term
        return math.exp(-x / 2) * total
    total = math.erfc(math.sqrt(x / 2))
    if df > 1:
        term = math.sqrt(2 * x / math.pi) * math.exp(-x / 2)
        acc = term
        for i in range(1, (df - 1) // 2):
            term *= x / (2 * i + 1)
            acc += term
        total += acc
    return total


def single(p):
    return struct.unpack("f", struct.pack("f", p))[0]


def weighted(ys, vs):
    w = [1 / v for v in vs]
    sw = sum(w)
    mean = sum(wi * yi for wi, yi in zip(w, ys)) / sw
    q = sum(wi * (yi - mean) ** 2 for wi, yi in zip(w, ys))
    return mean, 1 / sw, q


def log_likelihood(ys, vs):
    n = len(ys)
    _, _, q = weighted(ys, vs)
    s2 = q / (n - 1)
    return -0.5 * (sum(math.log(v) for v in vs) + n * math.log(TWO_PI * s2)) - q / (2 * s2)


def analyse(ys, vs, codes):
    groups = []
    for c in codes:
        if c not in groups:
            groups.append(c)
    members = {g: [i for i, c in enumerate(codes) if c == g] for g in groups}
    k, m = len(ys), len(groups)

    def within(var):
        return sum(weighted([ys[i] for i in members[g]], [var[i] for i in members[g]])[2]
                   for g in groups)

    qt = weighted(ys, vs)[2]
    qw = within(vs)
    w = [1 / v for v in vs]
    s = sum(w) - sum(sum(w[i] ** 2 for i in members[g]) / sum(w[i] for i in members[g])
                     for g in groups)
    tau2 = 0.0 if (k - m) > qw or s == 0 else (qw - (k - m)) / s
    vstar = [v + tau2 for v in vs]
    return {
        "groups": groups, "members": members, "k": k, "m": m, "qt": qt, "qw": qw,
        "tau2": tau2, "qts": weighted(ys, vstar)[2], "qws": within(vstar), "vstar": vstar,
        "llf": log_likelihood(ys, vs), "llr": log_likelihood(ys, vstar),
    }


def fixed(x, d):
    return ("%.*f" % (d, x)).encode()


def number(text, width):
    if len(text) >= width:
        return b" " + text
    return text.rjust(width)


def prob(q, df, width):
    return number(fixed(single(chi_square_tail(q, df)), 4) if df > 0 else b"-", width)


def test_fields(q, df, qwidth=9):
    return number(fixed(q, 2), qwidth) + number(str(df).encode(), 5) + prob(q, df, 8)


def pooled_row(label, ys, vs):
    mean, var, _ = weighted(ys, vs)
    z2 = mean * mean / var
    half = 1.96 * math.sqrt(var)
    if label is None:
        head = b"  " + b"  All studies" + number(str(len(ys)).encode(), 5)
    else:
        lab = label.encode()
        head = b"  " + b"  Group ".rjust(10) + lab + number(str(len(ys)).encode(), 7 - (len(lab) - 1))
    return (head + number(fixed(mean, 3), 9) + number(fixed(var, 4), 9) + b"(".rjust(5) +
            fixed(mean - half, 3) + b"," + fixed(mean + half, 3) + b")" + number(fixed(z2, 2), 8) +
            number(b"1", 5) + prob(z2, 1, 9) + b"\n")


def tables(ys, vs, codes):
    a = analyse(ys, vs, codes)
    rule42 = b"  " + H * 42 + b"\n"
    out = [b"  TABLE 1. Summary of fit statistics.\n", rule42,
           b"    Source" + b"Q".rjust(17) + b"df".rjust(7) + b"p".rjust(5) + b"\n", rule42]
    out.append(b"  " + b"Between groups  ".rjust(18) + test_fields(a["qt"] - a["qw"], a["m"] - 1) + b"\n")
    out.append(b"  " + b"Within groups   ".rjust(18) + test_fields(a["qw"], a["k"] - a["m"]) + b"\n")
    for g in a["groups"]:
        idx = a["members"][g]
        q = weighted([ys[i] for i in idx], [vs[i] for i in idx])[2]
        lab = g.encode()
        out.append(b"  " + b"Within group ".rjust(17) + lab + test_fields(q, len(idx) - 1, 9 - (len(lab) - 1)) + b"\n")
    out.append(b"  " + b"Total           ".rjust(18) + number(fixed(a["qt"], 2), 9) + b"\n")
    out.append(b"  \n")
    out.append(b"  " + b"Between groups  ".rjust(18) + b"\n")
    out.append(b"  " + b"random-effects".rjust(18) + test_fields(a["qts"] - a["qws"], a["m"] - 1) + b"\n")
    out += [rule42, b"\n"]
    rule75 = b"  " + H * 75 + b"\n"
    out.append(b"\n\n  TABLE 2. Summary of pooled effect sizes (" + DELTA + b") and variances (" +
               SIGMA + SQUARED + b").\n")
    out += [rule75, b"  " + b" " * 59 + b"Is non-zero?\n", b" " * 57 + H * 20 + b"\n",
            b"    Group          k      " + DELTA + b"       " + SIGMA + SQUARED +
            b"         95%CI          Z     df     p\n", rule75, b"  Fixed-effects\n", b"\n"]
    for variances in (vs, a["vstar"]):
        if variances is a["vstar"]:
            out += [b"\n", b"  Random-effects (between-study " + SIGMA + SQUARED + b"=" +
                    fixed(a["tau2"], 5) + b")\n", b"\n"]
        out.append(pooled_row(None, ys, variances))
        for g in a["groups"]:
            idx = a["members"][g]
            out.append(pooled_row(g, [ys[i] for i in idx], [variances[i] for i in idx]))
    out += [rule75, b"\n"]
    return b"".join(out), a


def main():
    ys, vs, codes = [], [], []
    for line in open(sys.argv[1]):
        if line.strip():
            y, v, c = line.split()
            ys.append(float(y))
            vs.append(float(v))
            codes.append(c)
    text, a = tables(ys, vs, codes)
    sys.stdout.buffer.write(text)
    if len(sys.argv) > 2:  # the fit summary, for section C checks
        with open(sys.argv[2], "w") as f:
            f.write("%.17g %.17g %d %.17g %.17g\n" % (a["qw"], a["qws"], a["k"], a["llf"], a["llr"]))


if __name__ == "__main__":
    main()
