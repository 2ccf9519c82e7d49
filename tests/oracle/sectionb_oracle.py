#!/usr/bin/env python3
"""Independent figures of results sections A, B and C for one tree and one effect-size table.

Standard library only. Everything is computed here from the two input files: its own Newick
parse, its own shared-branch matrix (the root distance of each pair's most recent common
ancestor, every branch length rounded to 6 significant digits), its own pruning of the tree to
each group done step by step (remove other tips, remove empty internal nodes, merge single-child
nodes), its own Cholesky and generalised least squares, and its own chi-square tail.

    sectionb_oracle.py TREE DATA                 prints "key value" lines
    sectionb_oracle.py TREE DATA --compare FILE  exits 1 unless they match FILE to 1e-10
"""

import math
import sys

TWO_PI = 6.2831853  # the literal of the likelihood and of the information criterion


# ---------------------------------------------------------------- tree

class Node:
    def __init__(self, name, internal):
        self.name = name
        self.internal = internal
        self.length = 0.0
        self.children = []
        self.parent = None
        self.data = None  # (effect, variance, code) on tips


def parse_newick(text):
    text = "".join(text.split())
    root = None
    stack = []
    i = 0
    last = None
    while i < len(text):
        c = text[i]
        if c == "(":
            node = Node("node", True)
            if stack:
                node.parent = stack[-1]
                stack[-1].children.append(node)
            else:
                root = node
            stack.append(node)
            i += 1
        elif c == ")":
            last = stack.pop()
            i += 1
        elif c == ",":
            i += 1
        elif c == ":":
            j = i + 1
            while j < len(text) and text[j] not in "(),:;":
                j += 1
            if last is not root:
                last.length = float(text[i + 1:j])
            i = j
        elif c == ";":
            break
        else:
            j = i
            while j < len(text) and text[j] not in "(),:;":
                j += 1
            if last is not None and text[i - 1] == ")":
                i = j  # a clade label
                continue
            node = Node(text[i:j], False)
            node.parent = stack[-1]
            stack[-1].children.append(node)
            last = node
            i = j
    return root


def preorder(root):
    out = []
    stack = [root]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(reversed(node.children))
    return out


def tips(root):
    return [n for n in preorder(root) if not n.internal]


def polytomies(root):
    return sum(1 for n in preorder(root) if n.internal and len(n.children) > 2)


def round6(x):
    return float("%.6g" % x)


def path_from_root(node):
    path = []
    while node is not None:
        path.append(node)
        node = node.parent
    return path[::-1]


def rounded_distance(path):
    # the root's own length never counts
    return sum(round6(n.length) for n in path[1:])


def shared_branch_matrix(root):
    paths = [path_from_root(t) for t in tips(root)]
    n = len(paths)
    m = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            common = 0
            while (common < len(paths[i]) and common < len(paths[j])
                   and paths[i][common] is paths[j][common]):
                common += 1
            m[i][j] = rounded_distance(paths[i][:common])
    return m


def covariance(root, variances):
    m = shared_branch_matrix(root)
    n = len(m)
    for i in range(n):
        if m[i][i] == 0.0:
            raise SystemExit("tip at root distance 0")
    return [[math.sqrt(variances[i]) * m[i][j] / ((m[i][i] + m[j][j]) / 2.0)
             * math.sqrt(variances[j]) for j in range(n)] for i in range(n)]


def copy_tree(node, parent=None):
    twin = Node(node.name, node.internal)
    twin.length = node.length
    twin.data = node.data
    twin.parent = parent
    twin.children = [copy_tree(c, twin) for c in node.children]
    return twin


def unlink(node):
    node.parent.children.remove(node)


def prune(root, names):
    """The tree cut down to the named tips, step by step. Returns (tree, poly)."""
    if len(names) == 1:
        tip = next(t for t in tips(root) if t.name == names[0])
        distance = 0.0
        node = tip
        while node.parent is not None:
            distance += node.length
            node = node.parent
        new_root = Node("node", True)
        single = Node(tip.name, False)
        single.length = round6(distance)
        single.data = tip.data
        single.parent = new_root
        new_root.children = [single]
        return new_root, False
    w = copy_tree(root)
    for t in [t for t in tips(w) if t.name not in names]:
        unlink(t)
    while True:
        empty = [n for n in preorder(w) if n.internal and not n.children and n is not w]
        if not empty:
            break
        for n in empty:
            unlink(n)
    poly = False
    while True:
        chain = [n for n in preorder(w) if n.internal and len(n.children) == 1]
        if not chain:
            break
        x = chain[0]
        y = x.children[0]
        if x is w:
            y.parent = None
            y.internal = True
            y.length = 0.0
            w = y
            poly = len(y.children) > 2
        else:
            y.length = x.length + y.length
            y.parent = x.parent
            siblings = x.parent.children
            siblings[siblings.index(x)] = y
    return w, poly


# ---------------------------------------------------------------- linear algebra

def cholesky(a):
    n = len(a)
    l = [[0.0] * n for _ in range(n)]
    for i in range(n):
        li = l[i]
        for j in range(i + 1):
            lj = l[j]
            s = a[i][j] - sum(li[t] * lj[t] for t in range(j))
            if i == j:
                if not s > 0.0:
                    raise SystemExit("covariance not positive definite")
                li[i] = math.sqrt(s)
            else:
                li[j] = s / lj[j]
    return l


def forward(l, b):
    z = []
    for i, row in enumerate(l):
        z.append((b[i] - sum(row[t] * z[t] for t in range(i))) / row[i])
    return z


def gauss_jordan_solve(a, b):
    n = len(a)
    m = [list(a[i]) + [b[i]] for i in range(n)]
    for c in range(n):
        pivot = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[pivot] = m[pivot], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                for t in range(c, n + 1):
                    m[r][t] -= f * m[c][t]
    return [m[i][n] / m[i][i] for i in range(n)]


class Gls:
    """Cross-products under one covariance C: Z'C^-1Z for Z = [y | 1 | X]."""

    def __init__(self, c, y, design):
        l = cholesky(c)
        n = len(y)
        self.n = n
        self.lndet = 2.0 * sum(math.log(l[i][i]) for i in range(n))
        cols = [y, [1.0] * n] + design
        white = [forward(l, col) for col in cols]
        self.cross = [[sum(a * b for a, b in zip(u, v)) for v in white] for u in white]

    def q(self, columns):
        """Residual Q of y on the design columns given by index into [y, 1, X...]."""
        xx = [[self.cross[a][b] for b in columns] for a in columns]
        xy = [self.cross[a][0] for a in columns]
        beta = gauss_jordan_solve(xx, xy)
        return self.cross[0][0] - sum(b * v for b, v in zip(beta, xy))

    def pooled(self):
        mean = self.cross[1][0] / self.cross[1][1]
        variance = 1.0 / self.cross[1][1]
        return mean, variance, mean * mean / variance

    def log_likelihood(self):
        q = self.q([1])
        s2 = q / (self.n - 1.0)
        return -0.5 * (self.lndet + self.n * math.log(TWO_PI * s2)) - q / (2.0 * s2)


def diagonal(v):
    n = len(v)
    return [[v[i] if i == j else 0.0 for j in range(n)] for i in range(n)]


def plus_tau2(c, tau2):
    return [[x + (tau2 if i == j else 0.0) for j, x in enumerate(row)] for i, row in enumerate(c)]


# ---------------------------------------------------------------- chi-square

def upper_gamma_regularized(a, x):
    """Q(a, x) = Γ(a, x)/Γ(a): a series below a + 1, a continued fraction above."""
    if x <= 0.0:
        return 1.0
    log_front = -x + a * math.log(x) - math.lgamma(a)
    if x < a + 1.0:
        term = 1.0 / a
        total = term
        k = 1
        while abs(term) > abs(total) * 1e-17 and k < 100000:
            term *= x / (a + k)
            total += term
            k += 1
        return 1.0 - total * math.exp(log_front)
    # modified Lentz for the continued fraction of Γ(a, x)
    tiny = 1e-300
    b = x + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return math.exp(log_front) * h


def chi_square_p(q, df):
    if df <= 0:
        return None
    return upper_gamma_regularized(df / 2.0, max(q, 0.0) / 2.0)


# ---------------------------------------------------------------- the analyses

def analysis(y, v, codes, whole_cov, group_cov, tree_poly=None, group_poly=None):
    """Every figure of one results section, as (key, value) pairs."""
    k = len(y)
    labels = []
    for c in codes:
        if c not in labels:
            labels.append(c)
    m = len(labels)
    members = [[i for i in range(k) if codes[i] == g] for g in labels]
    design = [[1.0 if codes[i] == g else 0.0 for i in range(k)] for g in labels]
    out = []

    def test(key, q, df):
        out.append((key + ".q", q))
        out.append((key + ".df", df))
        out.append((key + ".p", chi_square_p(q, df)))

    def pooled(key, count, gls):
        mean, variance, z2 = gls.pooled()
        out.extend([(key + ".count", count), (key + ".mean", mean),
                    (key + ".variance", variance), (key + ".zSquared", z2),
                    (key + ".p", chi_square_p(z2, 1))])

    fixed = Gls(whole_cov, y, design)
    q_within = fixed.q(list(range(2, 2 + m)))
    q_total = fixed.q([1])
    test("between", q_total - q_within, m - 1)
    test("within", q_within, k - m)
    if tree_poly is not None:
        out.append(("polytomies", tree_poly))
        out.append(("withinAdjusted.df", k - m - tree_poly))
        out.append(("withinAdjusted.p", chi_square_p(q_within, k - m - tree_poly)))
    out.append(("total", q_total))

    # τ² from the sampling variances alone, with one mean per group
    w = [1.0 / x for x in v]
    q_diag = Gls(diagonal(v), y, design).q(list(range(2, 2 + m)))
    trace_w = sum(w)
    t2 = sum(sum(w[i] ** 2 for i in g) / sum(w[i] for i in g) for g in members)
    s = trace_w - t2
    tau2 = 0.0 if (k - m) > q_diag or s == 0.0 else (q_diag - (k - m)) / s
    random = Gls(plus_tau2(whole_cov, tau2), y, design)
    q_within_random = random.q(list(range(2, 2 + m)))
    test("betweenRandom", random.q([1]) - q_within_random, m - 1)
    out.append(("tau2", tau2))

    pooled("fixedAll", k, fixed)
    pooled("randomAll", k, random)
    for j, g in enumerate(labels):
        yj = [y[i] for i in members[j]]
        cj = group_cov(j, members[j])
        gfix = Gls(cj, yj, [])
        n = len(yj)
        key = "group." + g
        out.append((key + ".count", n))
        test(key, gfix.q([1]), n - 1)
        if group_poly is not None:
            out.append((key + ".polytomies", group_poly[j]))
            out.append((key + ".adjusted.df", n - 1 - group_poly[j]))
            out.append((key + ".adjusted.p", chi_square_p(gfix.q([1]), n - 1 - group_poly[j])))
        pooled("fixedGroup." + g, n, gfix)
        pooled("randomGroup." + g, n, Gls(plus_tau2(cj, tau2), yj, []))

    out.extend([("summary.qFixed", q_within), ("summary.qRandom", q_within_random),
                ("summary.studyCount", k), ("summary.logLikFixed", fixed.log_likelihood()),
                ("summary.logLikRandom", random.log_likelihood())])
    return out, dict(out)


def aic(q, n, parameters):
    return n * (math.log(TWO_PI * q / n) + 1.0) + 2.0 * parameters


def figures(tree_path, data_path):
    with open(tree_path) as f:
        root = parse_newick(f.read())
    records = {}
    with open(data_path) as f:
        words = f.read().split()
    for r in range(0, len(words), 4):
        records[words[r]] = (float(words[r + 1]), float(words[r + 2]), str(int(words[r + 3])))
    leaves = tips(root)
    for t in leaves:
        t.data = records[t.name]
    y = [t.data[0] for t in leaves]
    v = [t.data[1] for t in leaves]
    codes = [t.data[2] for t in leaves]
    names = [t.name for t in leaves]

    out = [("k", len(y))]
    section_a, a = analysis(y, v, codes, diagonal(v),
                            lambda j, members: diagonal([v[i] for i in members]))
    out += [("A." + key, value) for key, value in section_a]

    labels = []
    for c in codes:
        if c not in labels:
            labels.append(c)
    pruned = [prune(root, [names[i] for i in range(len(y)) if codes[i] == g]) for g in labels]
    for (sub, _), g in zip(pruned, labels):
        assert [t.name for t in tips(sub)] == [n for n, c in zip(names, codes) if c == g]
    out.append(("B.polyLines", sum(1 for _, poly in pruned if poly)))
    section_b, b = analysis(
        y, v, codes, covariance(root, v),
        lambda j, members: covariance(pruned[j][0], [t.data[1] for t in tips(pruned[j][0])]),
        polytomies(root), [polytomies(sub) for sub, _ in pruned])
    out += [("B." + key, value) for key, value in section_b]

    k = len(y)
    for row, s, parameters in (("traditional", a, 1), ("phylogenetic", b, 2)):
        out += [("C." + row + ".aicFixed", aic(s["summary.qFixed"], k, parameters)),
                ("C." + row + ".aicRandom", aic(s["summary.qRandom"], k, parameters)),
                ("C." + row + ".devianceFixed", -2.0 * s["summary.logLikFixed"]),
                ("C." + row + ".devianceRandom", -2.0 * s["summary.logLikRandom"])]
    return out


def text(value):
    if value is None:
        return "-"
    if isinstance(value, int):
        return str(value)
    return repr(value)


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--compare"):
        sys.exit(__doc__)
    lines = ["%s %s" % (key, text(value)) for key, value in figures(argv[1], argv[2])]
    if len(argv) == 3:
        print("\n".join(lines))
        return 0
    with open(argv[4]) as f:
        pinned = [line.split() for line in f.read().splitlines() if line.strip()]
    mine = [line.split() for line in lines]
    if [p[0] for p in pinned] != [p[0] for p in mine]:
        print("the keys differ from " + argv[4])
        return 1
    bad = 0
    for (key, expected), (_, actual) in zip(pinned, mine):
        if expected == actual:
            continue
        try:
            e, a = float(expected), float(actual)
            if abs(e - a) <= 1e-10 * max(abs(e), abs(a)) + 1e-14:
                continue
        except ValueError:
            pass
        print("%s: pinned %s, computed %s" % (key, expected, actual))
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
