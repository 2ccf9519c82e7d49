#include "meta/random_effects.h"

#include <cassert>
#include <cmath>

#include "base/errors.h"
#include "meta/cholesky.h"
#include "meta/covariance_source.h"
#include "meta/gls_moments.h"
#include "meta/linear_algebra.h"

namespace sylvara {

namespace {

// (Q_W − df) / S, 0 when df > Q_W; 0 when S is not positive, which for independent studies
// happens exactly when every group holds a single study and the estimator has no information.
double tau2From(double qWithin, double df, double s) {
  if (df > qWithin) {
    return 0.0;
  }
  if (!(s > 0.0)) {
    return 0.0;
  }
  return (qWithin - df) / s;
}

// The group of each row of an indicator matrix, or false when X is not one.
bool indicatorDesign(const NEWMAT::Matrix& X, GroupDesign& design) {
  const std::size_t k = rowCount(X);
  const std::size_t m = columnCount(X);
  const double* x = X.Store();
  design.labels.resize(m);
  design.members.assign(m, {});
  design.groupOf.assign(k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    std::size_t ones = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const double value = x[i * m + j];
      if (value == 1.0) {
        ++ones;
        design.groupOf[i] = j;
      } else if (value != 0.0) {
        return false;
      }
    }
    if (ones != 1) {
      return false;
    }
    design.members[design.groupOf[i]].push_back(i);
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (design.members[j].empty()) {
      return false;
    }
    design.labels[j] = std::to_string(j + 1);
  }
  return true;
}

// tr(A⁻¹B) for m × m symmetric A (positive definite) and B, both row-major.
double traceOfSolve(std::vector<double> a, const std::vector<double>& b, std::size_t m) {
  if (choleskyLower(a.data(), m, m) != m) {
    throw NumericalError(
        "the design matrix of the grouped model is singular (X'WX cannot be inverted)");
  }
  double trace = 0.0;
  std::vector<double> column(m);
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t r = 0; r < m; ++r) {
      column[r] = b[r * m + c];
    }
    solveLower(a.data(), m, m, column.data(), m, 1);
    solveLowerTransposed(a.data(), m, m, column.data());
    trace += column[c];
  }
  return trace;
}

}  // namespace

double momentTau2(const std::vector<double>& y, const std::vector<double>& v,
                  const GroupDesign& design) {
  const std::size_t k = y.size();
  assert(v.size() == k && design.studyCount() == k && "parallel inputs");
  const std::size_t m = design.groupCount();
  double qWithin = 0.0;
  double s = 0.0;
  for (const std::vector<std::size_t>& members : design.members) {
    // Summed about the group's first effect: Σw·y itself can overflow where every statistic
    // is finite.
    const double shift = y[members.front()];
    double sumW = 0.0;
    double sumWd = 0.0;
    for (std::size_t i : members) {
      if (!(v[i] > 0.0) || !std::isfinite(v[i])) {
        throw NumericalError("the between-study variance cannot be estimated: study " +
                             std::to_string(i + 1) +
                             " has a sampling variance that is not a "
                             "positive finite number");
      }
      const double w = 1.0 / v[i];
      sumW += w;
      sumWd += w * (y[i] - shift);
    }
    double mean = shift + sumWd / sumW;
    // A weight that dwarfs the others magnifies the last-place error of that mean into a term
    // w·ε² that swamps Q_W (a group at 0.00 instead of 19.87 beside a variance of 1e-180); one step
    // of correction about it leaves the dominant study's residual exact.
    double correction = 0.0;
    for (std::size_t i : members) {
      correction += (y[i] - mean) / v[i];
    }
    mean += correction / sumW;
    // The group's part of S, Σw − Σw²/Σw, is (Σ_{i≠j} wᵢwⱼ)/Σw = 2 Σⱼ wⱼ·(Σ_{i<j} wᵢ)/Σw: a
    // sum of positive terms, exactly 0 for a single study, and free of the cancellation (and
    // of the overflow of w²) that makes the difference 0 or −∞ when one weight dominates.
    double before = 0.0;
    double pairs = 0.0;
    for (std::size_t i : members) {
      const double d = y[i] - mean;
      const double w = 1.0 / v[i];
      qWithin += d * d / v[i];
      pairs += w * (before / sumW);
      before += w;
    }
    s += 2.0 * pairs;
  }
  // τ² is of the order of the squared spread of the effects, so it overflows (or its Q_W does)
  // once they lie more than about 1e154 apart; V + τ²I would then blame the variances.
  const double tau2 = tau2From(qWithin, static_cast<double>(k) - static_cast<double>(m), s);
  if (!std::isfinite(tau2)) {
    throw NumericalError(
        "the between-study variance exceeds the range of double precision: the effect sizes lie "
        "too far apart (more than about 1e154); rescale them");
  }
  return tau2;
}

double momentTau2(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, const NEWMAT::Matrix& X) {
  const std::size_t k = rowCount(y);
  const std::size_t m = columnCount(X);
  assert(rowCount(V) == k && columnCount(V) == k && rowCount(X) == k && "matching dimensions");
  GroupDesign design;
  const double* a = V.Store();
  bool diagonal = true;
  for (std::size_t i = 0; i < k && diagonal; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (i != j && a[i * k + j] != 0.0) {
        diagonal = false;
        break;
      }
    }
  }
  if (diagonal && indicatorDesign(X, design)) {
    std::vector<double> v(k);
    for (std::size_t i = 0; i < k; ++i) {
      v[i] = a[i * k + i];
    }
    return momentTau2(toVector(y), v, design);
  }

  // General V: with V = LL′, X′WX = Z′Z and X′(VV)⁻¹X = G′G for Z = L⁻¹X and G = L⁻ᵀZ = WX;
  // tr W = ‖L⁻¹‖², the one quantity here that needs every column of L⁻¹.
  DenseCovariance::Factor factor(toRowMajor(V));
  factor.factor(0.0, "supplied to the estimator", {});
  const double* l = factor.lower();
  const double* x = X.Store();
  std::vector<double> columns(k * m);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      columns[j * k + i] = x[i * m + j];
    }
  }
  const double qWithin = whitenedMoments(l, k, k, factor.lnDet(), toVector(y), 0.0,
                                         std::vector<double>(k, 1.0), columns, m, {})
                             .withinQ();
  std::vector<double> z = columns;
  solveLower(l, k, k, z.data(), k, m);
  std::vector<double> g = z;
  for (std::size_t j = 0; j < m; ++j) {
    solveLowerTransposed(l, k, k, g.data() + j * k);
  }
  std::vector<double> xWx(m * m);
  std::vector<double> xWWx(m * m);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t h = 0; h < m; ++h) {
      double zz = 0.0;
      double gg = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        zz += z[j * k + i] * z[h * k + i];
        gg += g[j * k + i] * g[h * k + i];
      }
      xWx[j * m + h] = zz;
      xWWx[j * m + h] = gg;
    }
  }
  const double t2 = traceOfSolve(xWx, xWWx, m);
  std::vector<double> identity(k * k, 0.0);
  std::vector<std::size_t> diagonalStart(k);
  for (std::size_t i = 0; i < k; ++i) {
    identity[i * k + i] = 1.0;
    diagonalStart[i] = i;
  }
  solveLower(l, k, k, identity.data(), k, k, diagonalStart.data());
  double trW = 0.0;
  for (double e : identity) {
    trW += e * e;
  }
  // S vanishes in exact arithmetic when every group is a single study; the dense sums leave
  // rounding residue of the order of tr W·1e-16, which must not be divided by.
  const double s = trW - t2;
  return tau2From(qWithin, static_cast<double>(k) - static_cast<double>(m),
                  s > 1e-12 * trW ? s : 0.0);
}

NEWMAT::Matrix addTau2(const NEWMAT::Matrix& V, double tau2) {
  NEWMAT::Matrix result = copyMatrix(V);
  const std::size_t n = rowCount(V);
  double* a = result.Store();
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] += tau2;
  }
  return result;
}

}  // namespace sylvara
