#!/usr/bin/env python3
"""The three results sections of a whole run, computed and laid out independently.

    run_oracle.py TREE DATA              prints sections A to C as the report must show them
    run_oracle.py TREE DATA --check OUT  exits 1 unless the report OUT (the program's standard
                                         output, code page 437) shows exactly those sections

The figures come from sectionb_oracle.py (its own tree parse, matrices, pruning and GLS);
the layout is written here again from the report's rules, not taken from the program.
Standard library only.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sectionb_oracle  # noqa: E402

H, D, SIGMA, SQUARED, DELTA = b"\xc4", b"\xcd", b"\xe5", b"\xfd", b"\xeb"


def fixed(x, d):
    return ("%.*f" % (d, x)).encode()


def number(text, width):
    return (b" " + text) if len(text) >= width else text.rjust(width)


def prob(p, width):
    if p is None:
        return number(b"-", width)
    return number(fixed(struct.unpack("f", struct.pack("f", p))[0], 4), width)


def test(f, key, qwidth=9, dfwidth=5):
    return (number(fixed(f[key + ".q"], 2), qwidth) + number(str(f[key + ".df"]).encode(), dfwidth)
            + prob(f[key + ".p"], 8))


def adjusted(f, key):
    return number(str(f[key + ".df"]).encode(), 6) + prob(f[key + ".p"], 8)


def rule(indent, count):
    return b" " * indent + H * count + b"\n"


def labels(f, section):
    out = []
    for key in f:
        if key.startswith(section + ".group.") and key.endswith(".count"):
            out.append(key[len(section + ".group."):-len(".count")])
    return out


def table1(f, s, phylo):
    width = 57 if phylo else 42
    out = [b"  TABLE 1. Summary of fit statistics.\n", rule(2, width)]
    if phylo:
        out += [b"  " + b" " * 43 + b"Adjusted via\n", b"  " + b" " * 43 + b"# polytomies\n",
                rule(44, 15)]
    head = b"    Source" + b"Q".rjust(17) + b"df".rjust(7) + b"p".rjust(5)
    out += [head + (b"df".rjust(9) + b"p".rjust(5) if phylo else b"") + b"\n", rule(2, width)]
    out.append(b"  " + b"Between groups  ".rjust(18) + test(f, s + ".between") + b"\n")
    out.append(b"  " + b"Within groups   ".rjust(18) + test(f, s + ".within") +
               (adjusted(f, s + ".withinAdjusted") if phylo else b"") + b"\n")
    for g in labels(f, s):
        lab = g.encode()
        key = s + ".group." + g
        out.append(b"  " + b"Within group ".rjust(17) + lab + test(f, key, 9 - (len(lab) - 1)) +
                   (adjusted(f, key + ".adjusted") if phylo else b"") + b"\n")
    out.append(b"  " + b"Total           ".rjust(18) + number(fixed(f[s + ".total"], 2), 9) + b"\n")
    out += [b"  \n", b"  " + b"Between groups  ".rjust(18) + b"\n"]
    out.append(b"  " + b"random-effects".rjust(18) + test(f, s + ".betweenRandom") + b"\n")
    out += [rule(2, width), b"\n"]
    return out


def pooled(f, key, label):
    mean, var = f[key + ".mean"], f[key + ".variance"]
    half = 1.96 * var ** 0.5
    count = str(f[key + ".count"]).encode()
    if label is None:
        head = b"  " + b"  All studies" + number(count, 5)
    else:
        lab = label.encode()
        head = b"  " + b"  Group ".rjust(10) + lab + number(count, 7 - (len(lab) - 1))
    return (head + number(fixed(mean, 3), 9) + number(fixed(var, 4), 9) + b"(".rjust(5) +
            fixed(mean - half, 3) + b"," + fixed(mean + half, 3) + b")" +
            number(fixed(f[key + ".zSquared"], 2), 8) + number(b"1", 5) + prob(f[key + ".p"], 9) +
            b"\n")


def table2(f, s):
    out = [b"\n\n  TABLE 2. Summary of pooled effect sizes (" + DELTA + b") and variances (" + SIGMA +
           SQUARED + b").\n", rule(2, 75), b"  " + b" " * 59 + b"Is non-zero?\n", rule(57, 20),
           b"    Group          k      " + DELTA + b"       " + SIGMA + SQUARED +
           b"         95%CI          Z     df     p\n", rule(2, 75), b"  Fixed-effects\n", b"\n"]
    out.append(pooled(f, s + ".fixedAll", None))
    out += [pooled(f, s + ".fixedGroup." + g, g) for g in labels(f, s)]
    out += [b"\n", b"  Random-effects (between-study " + SIGMA + SQUARED + b"=" +
            fixed(f[s + ".tau2"], 5) + b")\n", b"\n"]
    out.append(pooled(f, s + ".randomAll", None))
    out += [pooled(f, s + ".randomGroup." + g, g) for g in labels(f, s)]
    return out + [rule(2, 75), b"\n"]


def heading(text):
    return [b"\n\n" + text + b"\n", D * 80 + b"\n\n"]


def sections(f):
    out = heading(b"RESULTS SECTION A. Traditional meta-analysis.")
    out += table1(f, "A", False) + table2(f, "A")
    out += [b"\n"] + heading(b"RESULTS SECTION B. Phylogenetically-independent meta-analysis.")
    out += [b"poly\n"] * f["B.polyLines"]
    out += table1(f, "B", True) + table2(f, "B")
    out += [b"\n"] + heading(
        b"RESULTS SECTION C. Traditional vs. phylogenetically-independent meta-analysis.")
    out += [b"  TABLE 1. Summary of model fit.\n", rule(2, 70),
            b"    Meta-analysis" + b"AIC".rjust(28) + b"-2(likelihood)".rjust(25) + b"\n",
            b" " * 35 + H * 18 + b"  " + H * 17 + b"\n",
            b"  " + b" " * 15 + b"fixed    random".rjust(34) + b"     " +
            b"fixed    random".rjust(15) + b"\n", rule(2, 70)]
    for row, label in (("traditional", b"Traditional" + b" " * 17),
                       ("phylogenetic", b"Phylogenetically-independent")):
        c = "C." + row + "."
        out.append(b"  " + label.rjust(30) + number(fixed(f[c + "aicFixed"], 2), 9) +
                   number(fixed(f[c + "aicRandom"], 2), 9) + b"  " +
                   number(fixed(f[c + "devianceFixed"], 2), 9) +
                   number(fixed(f[c + "devianceRandom"], 2), 9) + b"\n")
    out += [rule(2, 70), b"  Note. Lowest AIC is best fit.\n", b"\n"]
    return b"".join(out)


def main(argv):
    f = dict(sectionb_oracle.figures(argv[1], argv[2]))
    expected = sections(f)
    if len(argv) > 4 and argv[3] == "--check":
        with open(argv[4], "rb") as report:
            text = report.read()
        start = text.find(b"\n\nRESULTS SECTION A.")
        end = text.find(b"  Note. Lowest AIC is best fit.\n\n")
        actual = text[start:end + len(b"  Note. Lowest AIC is best fit.\n\n")]
        if start < 0 or end < 0 or actual != expected:
            sys.stderr.write("sections A-C differ from the independent computation\n")
            for i, (x, y) in enumerate(zip(actual.split(b"\n"), expected.split(b"\n"))):
                if x != y:
                    sys.stderr.write("line %d\n program: %r\n oracle:  %r\n" % (i, x, y))
                    break
            return 1
        return 0
    sys.stdout.buffer.write(expected)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
