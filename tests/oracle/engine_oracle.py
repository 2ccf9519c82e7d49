#!/usr/bin/env python3
"""Independent computation of every figure of a grouped meta-analysis (standard library only).

Usage: engine_oracle.py DATA [--covariance MATRIX] [--closed-form] [--compare PINNED]

DATA holds whitespace-separated records "species effect variance group". Without --covariance
the figures are those of section A (V = diag(variances)); with it, MATRIX holds a k x k
covariance V in study order, each group's matrix is its principal block of V, and tau^2 still
comes from the diagonal variances. Every figure is computed from the dense textbook formulas:
W = V^-1 by Gauss-Jordan elimination, Q = y'(W - WD(D'WD)^-1 D'W)y, the likelihood as the
product det(V)^-1/2 (2 pi s^2)^-n/2 exp(-Q/2s^2), and p-values from the closed forms of the
chi-square tail for integer degrees of freedom. With --closed-form (no covariance) the sums of
weights w = 1/v replace the matrices: mu = sum(w y)/sum(w), Q = sum(w (y - mu)^2) per group and
in total, S = sum(w) - sum over groups of sum(w^2)/sum(w), ln det V = sum(ln v); this serves data
sets too large for pure-Python matrix inverses. With --compare the output is checked against a
pinned file and the exit status is 1 when they differ.
"""

import math
import sys

TWO_PI = 6.2831853  # the literal the program uses


def read_data(path):
    fields = open(path).read().split()
    if len(fields) % 4:
        raise SystemExit(path + ": the number of fields is not a multiple of four")
    rows = []
    for i in range(0, len(fields), 4):
        rows.append((fields[i], float(fields[i + 1]), float(fields[i + 2]), str(int(fields[i + 3]))))
    return rows


def read_matrix(path, k):
    values = [float(x) for x in open(path).read().split()]
    if len(values) != k * k:
        raise SystemExit(path + ": expected %d numbers" % (k * k))
    return [values[i * k:(i + 1) * k] for i in range(k)]


def transpose(a):
    return [list(r) for r in zip(*a)]


def matmul(a, b):
    bt = transpose(b)
    return [[math.fsum(x * y for x, y in zip(row, col)) for col in bt] for row in a]


def inverse_and_det(a):
    n = len(a)
    m = [list(row) + [1.0 if i == j else 0.0 for j in range(n)] for i, row in enumerate(a)]
    det = 1.0
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        if m[p][c] == 0.0:
            raise SystemExit("singular matrix")
        if p != c:
            m[c], m[p] = m[p], m[c]
            det = -det
        det *= m[c][c]
        pivot = m[c][c]
        m[c] = [x / pivot for x in m[c]]
        for r in range(n):
            if r != c and m[r][c] != 0.0:
                f = m[r][c]
                m[r] = [x - f * y for x, y in zip(m[r], m[c])]
    return [row[n:] for row in m], det


def column(values):
    return [[v] for v in values]


def scalar(a):
    return a[0][0]


def residual_q(y, w, d):
    """y'(W - W D (D'W D)^-1 D' W) y."""
    wd = matmul(w, d)
    a, _ = inverse_and_det(matmul(transpose(d), wd))
    p = matmul(matmul(wd, a), transpose(wd))
    core = [[w[i][j] - p[i][j] for j in range(len(w))] for i in range(len(w))]
    return scalar(matmul(matmul(transpose(y), core), y))


def pooled(y, w):
    one = column([1.0] * len(y))
    s = scalar(matmul(matmul(transpose(one), w), one))
    mean = scalar(matmul(matmul(transpose(one), w), y)) / s
    return mean, 1.0 / s, mean * mean * s


def log_likelihood(y, v):
    w, det = inverse_and_det(v)
    n = len(y)
    mean = pooled(y, w)[0]
    r = [[y[i][0] - mean] for i in range(n)]
    q = scalar(matmul(matmul(transpose(r), w), r))
    s2 = q / (n - 1.0)
    return math.log(math.exp(q / (-2.0 * s2)) / math.sqrt(det * (TWO_PI * s2) ** n))


def chi_square_tail(x, df):
    """P(X > x) for integer df >= 1: the finite sums of the incomplete gamma function."""
    h = max(x, 0.0) / 2.0
    if h == 0.0:
        return 1.0
    if df % 2 == 0:
        terms = [math.exp(-h + i * math.log(h) - math.lgamma(i + 1)) for i in range(df // 2)]
        return math.fsum(terms)
    terms = [math.erfc(math.sqrt(h))]
    terms += [math.exp(-h + (i - 0.5) * math.log(h) - math.lgamma(i + 0.5))
              for i in range(1, (df - 1) // 2 + 1)]
    return math.fsum(terms)


def submatrix(a, idx):
    return [[a[i][j] for j in idx] for i in idx]


def add_tau2(a, tau2):
    return [[a[i][j] + (tau2 if i == j else 0.0) for j in range(len(a))] for i in range(len(a))]


def moment_tau2(y, d, x):
    """(Q_W - (k - p)) / (tr W - tr((X'(DD)^-1 X)(X'WX)^-1)), 0 when k - p > Q_W or S = 0."""
    k, p = len(y), len(x[0])
    w, _ = inverse_and_det(d)
    trw = math.fsum(w[i][i] for i in range(k))
    dd_inv, _ = inverse_and_det(matmul(d, d))
    xwx_inv, _ = inverse_and_det(matmul(matmul(transpose(x), w), x))
    t = matmul(matmul(matmul(transpose(x), dd_inv), x), xwx_inv)
    s = trw - math.fsum(t[i][i] for i in range(p))
    qw = residual_q(y, w, x)
    if (k - p) > qw:
        return 0.0
    if abs(s) <= 1e-12 * trw:
        return 0.0
    return (qw - (k - p)) / s


def closed_form(y, v):
    """Mean, its variance and Q of independent studies: the weighted sums."""
    w = [1.0 / x for x in v]
    sw = math.fsum(w)
    mean = math.fsum(wi * yi for wi, yi in zip(w, y)) / sw
    q = math.fsum(wi * (yi - mean) ** 2 for wi, yi in zip(w, y))
    return mean, 1.0 / sw, q


def closed_log_likelihood(y, v):
    n = len(y)
    q = closed_form(y, v)[2]
    s2 = q / (n - 1.0)
    return -0.5 * (math.fsum(math.log(x) for x in v) + n * math.log(TWO_PI * s2)) - q / (2.0 * s2)


def fmt(value):
    return "%.12g" % value


def test_lines(name, q, df):
    p = fmt(chi_square_tail(q, df)) if df > 0 else "-"
    return ["%s.q %s" % (name, fmt(q)), "%s.df %d" % (name, df), "%s.p %s" % (name, p)]


def pooled_lines(name, count, y, w):
    mean, var, z2 = pooled(y, w)
    half = 1.96 * math.sqrt(var)
    return ["%s.count %d" % (name, count), "%s.mean %s" % (name, fmt(mean)),
            "%s.variance %s" % (name, fmt(var)), "%s.zSquared %s" % (name, fmt(z2)),
            "%s.p %s" % (name, fmt(chi_square_tail(z2, 1))),
            "%s.lower %s" % (name, fmt(mean - half)), "%s.upper %s" % (name, fmt(mean + half))]


def pooled_closed_lines(name, y, v):
    mean, var, _ = closed_form(y, v)
    z2 = mean * mean / var
    half = 1.96 * math.sqrt(var)
    return ["%s.count %d" % (name, len(y)), "%s.mean %s" % (name, fmt(mean)),
            "%s.variance %s" % (name, fmt(var)), "%s.zSquared %s" % (name, fmt(z2)),
            "%s.p %s" % (name, fmt(chi_square_tail(z2, 1))),
            "%s.lower %s" % (name, fmt(mean - half)), "%s.upper %s" % (name, fmt(mean + half))]


def analyse_closed(rows):
    k = len(rows)
    y = [r[1] for r in rows]
    v = [r[2] for r in rows]
    codes = [r[3] for r in rows]
    groups = []
    for c in codes:
        if c not in groups:
            groups.append(c)
    m = len(groups)
    members = [[i for i in range(k) if codes[i] == g] for g in groups]

    def within(extra):
        return math.fsum(closed_form([y[i] for i in idx], [v[i] + extra for i in idx])[2]
                         for idx in members)

    qw = within(0.0)
    qt = closed_form(y, v)[2]
    out = ["k %d" % k, "m %d" % m]
    out += test_lines("between", qt - qw, m - 1)
    out += test_lines("within", qw, k - m)
    for g, idx in zip(groups, members):
        out.append("group.%s.count %d" % (g, len(idx)))
        out += test_lines("group.%s" % g, closed_form([y[i] for i in idx], [v[i] for i in idx])[2],
                          len(idx) - 1)
    out.append("total %s" % fmt(qt))
    w = [1.0 / x for x in v]
    s = math.fsum(w) - math.fsum(math.fsum(w[i] ** 2 for i in idx) / math.fsum(w[i] for i in idx)
                                 for idx in members)
    tau2 = 0.0 if (k - m) > qw or s <= 0.0 else (qw - (k - m)) / s
    vs = [x + tau2 for x in v]
    qws = within(tau2)
    out += test_lines("betweenRandom", closed_form(y, vs)[2] - qws, m - 1)
    out.append("tau2 %s" % fmt(tau2))
    out += pooled_closed_lines("fixedAll", y, v)
    for g, idx in zip(groups, members):
        out += pooled_closed_lines("fixedGroup.%s" % g, [y[i] for i in idx], [v[i] for i in idx])
    out += pooled_closed_lines("randomAll", y, vs)
    for g, idx in zip(groups, members):
        out += pooled_closed_lines("randomGroup.%s" % g, [y[i] for i in idx], [vs[i] for i in idx])
    out += ["summary.qFixed %s" % fmt(qw), "summary.qRandom %s" % fmt(qws),
            "summary.studyCount %d" % k,
            "summary.logLikFixed %s" % fmt(closed_log_likelihood(y, v)),
            "summary.logLikRandom %s" % fmt(closed_log_likelihood(y, vs))]
    return out


def analyse(rows, covariance):
    k = len(rows)
    y = column([r[1] for r in rows])
    variances = [r[2] for r in rows]
    codes = [r[3] for r in rows]
    groups = []
    for c in codes:
        if c not in groups:
            groups.append(c)
    m = len(groups)
    x = [[1.0 if codes[i] == g else 0.0 for g in groups] for i in range(k)]
    one = column([1.0] * k)
    d = [[variances[i] if i == j else 0.0 for j in range(k)] for i in range(k)]
    v = covariance if covariance is not None else d
    members = [[i for i in range(k) if codes[i] == g] for g in groups]

    w, _ = inverse_and_det(v)
    qw = residual_q(y, w, x)
    qt = residual_q(y, w, one)
    out = ["k %d" % k, "m %d" % m]
    out += test_lines("between", qt - qw, m - 1)
    out += test_lines("within", qw, k - m)
    for g, idx in zip(groups, members):
        yg = column([y[i][0] for i in idx])
        wg, _ = inverse_and_det(submatrix(v, idx))
        out.append("group.%s.count %d" % (g, len(idx)))
        out += test_lines("group.%s" % g, residual_q(yg, wg, column([1.0] * len(idx))), len(idx) - 1)
    out.append("total %s" % fmt(qt))

    tau2 = moment_tau2(y, d, x)
    vs = add_tau2(v, tau2)
    ws, _ = inverse_and_det(vs)
    qws = residual_q(y, ws, x)
    qts = residual_q(y, ws, one)
    out += test_lines("betweenRandom", qts - qws, m - 1)
    out.append("tau2 %s" % fmt(tau2))
    out += pooled_lines("fixedAll", k, y, w)
    for g, idx in zip(groups, members):
        yg = column([y[i][0] for i in idx])
        out += pooled_lines("fixedGroup.%s" % g, len(idx), yg, inverse_and_det(submatrix(v, idx))[0])
    out += pooled_lines("randomAll", k, y, ws)
    for g, idx in zip(groups, members):
        yg = column([y[i][0] for i in idx])
        out += pooled_lines("randomGroup.%s" % g, len(idx), yg,
                            inverse_and_det(add_tau2(submatrix(v, idx), tau2))[0])
    out += ["summary.qFixed %s" % fmt(qw), "summary.qRandom %s" % fmt(qws),
            "summary.studyCount %d" % k,
            "summary.logLikFixed %s" % fmt(log_likelihood(y, v)),
            "summary.logLikRandom %s" % fmt(log_likelihood(y, vs))]
    return out


def main(argv):
    args = argv[1:]
    covariance_path = compare_path = None
    if "--covariance" in args:
        i = args.index("--covariance")
        covariance_path = args[i + 1]
        del args[i:i + 2]
    closed = "--closed-form" in args
    if closed:
        args.remove("--closed-form")
    if "--compare" in args:
        i = args.index("--compare")
        compare_path = args[i + 1]
        del args[i:i + 2]
    if len(args) != 1:
        raise SystemExit(__doc__)
    rows = read_data(args[0])
    covariance = read_matrix(covariance_path, len(rows)) if covariance_path else None
    if closed and covariance is not None:
        raise SystemExit("--closed-form is for independent studies only")
    lines = analyse_closed(rows) if closed else analyse(rows, covariance)
    text = "\n".join(lines) + "\n"
    if compare_path is None:
        sys.stdout.write(text)
        return 0
    pinned = open(compare_path).read()
    if pinned == text:
        print("oracle output matches " + compare_path)
        return 0
    import difflib
    sys.stdout.writelines(difflib.unified_diff(pinned.splitlines(True), text.splitlines(True),
                                               compare_path, "oracle"))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
