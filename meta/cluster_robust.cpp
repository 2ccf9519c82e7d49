#include "meta/cluster_robust.h"

#include <lapack.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "base/errors.h"
#include "meta/spd_factor.h"
#include "stats/fisher_f.h"

namespace sylvara {

namespace {

// Small row-major matrices: the clusters' blocks and the p × p and q × q systems.
using Matrix = std::vector<double>;

// A (n × m) times B (m × l).
Matrix multiply(const Matrix& a, const Matrix& b, std::size_t n, std::size_t m, std::size_t l) {
  Matrix c(n * l, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < m; ++r) {
      const double air = a[i * m + r];
      for (std::size_t j = 0; j < l; ++j) {
        c[i * l + j] += air * b[r * l + j];
      }
    }
  }
  return c;
}

// A′ (m × n) of A (n × m).
Matrix transpose(const Matrix& a, std::size_t n, std::size_t m) {
  Matrix t(m * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      t[j * n + i] = a[i * m + j];
    }
  }
  return t;
}

// tr(AB) of two n × n matrices.
double traceOfProduct(const Matrix& a, const Matrix& b, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      sum += a[i * n + j] * b[j * n + i];
    }
  }
  return sum;
}

// The rows of a cluster of a column-major k × p matrix, as a b × p row-major one.
Matrix clusterRows(const std::vector<double>& columns, std::size_t k, std::size_t p,
                   const std::vector<std::size_t>& rows) {
  Matrix out(rows.size() * p);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < p; ++c) {
      out[r * p + c] = columns[c * k + rows[r]];
    }
  }
  return out;
}

// The lower Cholesky factor L of a symmetric positive-definite b × b block (Φ = LL′).
Matrix lowerFactor(Matrix a, std::size_t b) {
  const char upper = 'U';  // row-major lower is column-major upper
  const lapack_int n = static_cast<lapack_int>(b);
  lapack_int info = 0;
  LAPACK_dpotrf(&upper, &n, a.data(), &n, &info);
  if (info != 0) {
    throw NumericalError("a cluster's block of the working covariance is not positive definite");
  }
  for (std::size_t i = 0; i < b; ++i) {
    for (std::size_t j = i + 1; j < b; ++j) {
      a[i * b + j] = 0.0;
    }
  }
  return a;
}

// B^{+1/2}, the symmetric square root of the Moore–Penrose inverse of a symmetric positive
// semi-definite b × b matrix: eigenvalues below a relative 1e-12 count as 0, as a cluster whose
// rows a fixed effect fits exactly leaves B singular.
Matrix inverseSquareRoot(Matrix a, std::size_t b) {
  const char vectors = 'V';
  const char upper = 'U';
  const lapack_int n = static_cast<lapack_int>(b);
  lapack_int info = 0;
  std::vector<double> lambda(b);
  lapack_int lwork = -1;
  double query = 0.0;
  LAPACK_dsyev(&vectors, &upper, &n, a.data(), &n, lambda.data(), &query, &lwork, &info);
  lwork = static_cast<lapack_int>(query);
  std::vector<double> work(static_cast<std::size_t>(std::max<lapack_int>(lwork, 1)));
  LAPACK_dsyev(&vectors, &upper, &n, a.data(), &n, lambda.data(), work.data(), &lwork, &info);
  if (info != 0) {
    throw NumericalError("the eigenvalues of a cluster's CR2 adjustment did not converge");
  }
  const double largest = b > 0 ? std::max(lambda.back(), 0.0) : 0.0;
  Matrix root(b * b, 0.0);
  // Column-major: eigenvector e's entry i is a[e·b + i].
  for (std::size_t e = 0; e < b; ++e) {
    if (!(lambda[e] > 1e-12 * largest)) {
      continue;
    }
    const double scale = 1.0 / std::sqrt(lambda[e]);
    for (std::size_t i = 0; i < b; ++i) {
      for (std::size_t j = 0; j < b; ++j) {
        root[i * b + j] += scale * a[e * b + i] * a[e * b + j];
      }
    }
  }
  return root;
}

void requireClusters(const SandwichModel& model) {
  assert(model.x.size() == model.rows * model.columns && model.weightedX.size() == model.x.size() &&
         model.residuals.size() == model.rows &&
         model.bread.size() == model.columns * model.columns && "a consistent model");
  if (model.clusters.size() <= model.columns) {
    throw InputError("cluster-robust inference needs more clusters than coefficients");
  }
}

// Σ_c u_c u_c′ over u_c = F_c′e_c, F_c b_c × p.
void addOuter(const Matrix& f, const std::vector<double>& e, std::size_t p, Matrix& sum) {
  std::vector<double> u(p, 0.0);
  for (std::size_t r = 0; r < e.size(); ++r) {
    for (std::size_t c = 0; c < p; ++c) {
      u[c] += f[r * p + c] * e[r];
    }
  }
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t c = 0; c < p; ++c) {
      sum[a * p + c] += u[a] * u[c];
    }
  }
}

std::vector<double> clusterResiduals(const SandwichModel& model,
                                     const std::vector<std::size_t>& rows) {
  std::vector<double> e(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    e[r] = model.residuals[rows[r]];
  }
  return e;
}

}  // namespace

ClusterRobust ClusterRobust::cr1(const SandwichModel& model) {
  requireClusters(model);
  ClusterRobust robust(RobustType::kCR1, model);
  const std::size_t p = model.columns;
  Matrix sum(p * p, 0.0);
  for (const std::vector<std::size_t>& rows : model.clusters) {
    const Matrix f =
        multiply(clusterRows(model.weightedX, model.rows, p, rows), model.bread, rows.size(), p, p);
    addOuter(f, clusterResiduals(model, rows), p, sum);
  }
  const double c = static_cast<double>(model.clusters.size());
  for (double& v : sum) {
    v *= c / (c - static_cast<double>(p));
  }
  robust.covariance_ = std::move(sum);
  return robust;
}

ClusterRobust ClusterRobust::cr2(const SandwichModel& model,
                                 std::vector<std::vector<double>> blocks) {
  requireClusters(model);
  assert(blocks.size() == model.clusters.size() && "a block per cluster");
  ClusterRobust robust(RobustType::kCR2, model);
  const std::size_t p = model.columns;
  Matrix sum(p * p, 0.0);
  for (std::size_t c = 0; c < blocks.size(); ++c) {
    const std::vector<std::size_t>& rows = model.clusters[c];
    const std::size_t b = rows.size();
    const Matrix& phi = blocks[c];
    assert(phi.size() == b * b && "a b × b block");
    const Matrix x = clusterRows(model.x, model.rows, p, rows);
    // S = Φ − X(X′WX)⁻¹X′, the covariance of the cluster's residuals under the working model.
    Matrix s = multiply(multiply(x, model.bread, b, p, p), transpose(x, b, p), b, p, b);
    for (std::size_t e = 0; e < b * b; ++e) {
      s[e] = phi[e] - s[e];
    }
    const Matrix l = lowerFactor(phi, b);
    const Matrix lt = transpose(l, b, b);
    const Matrix root = inverseSquareRoot(multiply(multiply(lt, s, b, b, b), l, b, b, b), b);
    const Matrix a = multiply(multiply(l, root, b, b, b), lt, b, b, b);
    Matrix f = multiply(multiply(a, clusterRows(model.weightedX, model.rows, p, rows), b, b, p),
                        model.bread, b, p, p);
    addOuter(f, clusterResiduals(model, rows), p, sum);
    robust.adjusted_.push_back(std::move(f));
  }
  robust.covariance_ = std::move(sum);
  robust.blocks_ = std::move(blocks);
  return robust;
}

double ClusterRobust::degreesOfFreedom(std::size_t j) const {
  std::vector<double> unit(model_.columns, 0.0);
  unit[j] = 1.0;
  return contrastDegreesOfFreedom(unit);
}

double ClusterRobust::contrastDegreesOfFreedom(const std::vector<double>& contrast) const {
  assert(contrast.size() == model_.columns && "a contrast of p entries");
  if (type_ == RobustType::kCR1) {
    return static_cast<double>(clusters() - model_.columns);
  }
  return hotellingDf(contrast, 1);
}

// η = q(q + 1)/Σ_st Var(d*_st) for D* = T·C·V_R·C′·T′, T·Ω·T′ = I with Ω = E[C·V_R·C′] under the
// working model (C(X′WX)⁻¹C′ when every B_c is regular; a cluster that a fixed effect fits
// exactly leaves it smaller). With g_cs = F_c·(TC)′e_s, Q_c = G_c′Φ_cG_c, r_cs = X_c′g_cs and
// P_cd^st = r_cs′(X′WX)⁻¹r_dt, the residuals' covariance gives
// Cov(g_cs′e_c, g_dt′e_d) = Γ^st_cd = δ_cd·Q_c^st − P_cd^st, and Isserlis's theorem
// Var(d*_st) = Σ_cd (Γ^ss_cd·Γ^tt_cd + Γ^st_cd·Γ^ts_cd); the sums of P·P over all pairs of
// clusters are traces of p × p products, so the cost stays linear in the clusters.
double ClusterRobust::hotellingDf(const std::vector<double>& contrast, std::size_t q) const {
  const std::size_t p = model_.columns;
  const Matrix& m = model_.bread;
  // Cluster c's G_c′Φ_cG_c (q × q) and R_c = X_c′G_c (p × q) for G_c = F_c·h, h p × q.
  const auto terms = [&](std::size_t c, const Matrix& h, Matrix* qc, Matrix* r) {
    const std::vector<std::size_t>& rows = model_.clusters[c];
    const std::size_t b = rows.size();
    const Matrix g = multiply(adjusted_[c], h, b, p, q);
    *qc = multiply(multiply(transpose(g, b, q), blocks_[c], q, b, b), g, q, b, q);
    *r = multiply(transpose(clusterRows(model_.x, model_.rows, p, rows), b, p), g, p, b, q);
  };
  Matrix qc;
  Matrix r;
  Matrix expected(q * q, 0.0);  // Ω = Σ_c (Q_c − R_c′(X′WX)⁻¹R_c) for h = C′
  const Matrix ct = transpose(contrast, q, p);
  for (std::size_t c = 0; c < clusters(); ++c) {
    terms(c, ct, &qc, &r);
    const Matrix pc = multiply(multiply(transpose(r, p, q), m, q, p, p), r, q, p, q);
    for (std::size_t e = 0; e < q * q; ++e) {
      expected[e] += qc[e] - pc[e];
    }
  }
  const SpdFactor omega(expected, q, "the expected robust covariance of the tested contrasts");
  // h = (TC)′, T = L⁻¹ with Ω = LL′.
  Matrix h(p * q);
  for (std::size_t c = 0; c < p; ++c) {
    std::vector<double> column(q);
    for (std::size_t s = 0; s < q; ++s) {
      column[s] = contrast[s * p + c];
    }
    column = omega.whiten(std::move(column));
    for (std::size_t s = 0; s < q; ++s) {
      h[c * q + s] = column[s];
    }
  }
  std::vector<Matrix> outer(q * q, Matrix(p * p, 0.0));  // S^st = Σ_c r_cs r_ct′
  double total = 0.0;
  for (std::size_t c = 0; c < clusters(); ++c) {
    terms(c, h, &qc, &r);
    const Matrix pc = multiply(multiply(transpose(r, p, q), m, q, p, p), r, q, p, q);
    for (std::size_t s = 0; s < q; ++s) {
      for (std::size_t t = 0; t < q; ++t) {
        const double qss = qc[s * q + s];
        const double qtt = qc[t * q + t];
        const double qst = qc[s * q + t];
        total += qss * qtt - qss * pc[t * q + t] - qtt * pc[s * q + s];
        total += qst * qst - 2.0 * qst * pc[s * q + t];
        Matrix& o = outer[s * q + t];
        for (std::size_t a = 0; a < p; ++a) {
          for (std::size_t d = 0; d < p; ++d) {
            o[a * p + d] += r[a * q + s] * r[d * q + t];
          }
        }
      }
    }
  }
  for (std::size_t s = 0; s < q; ++s) {
    for (std::size_t t = 0; t < q; ++t) {
      const Matrix mst = multiply(m, outer[s * q + t], p, p, p);
      const Matrix mts = multiply(m, outer[t * q + s], p, p, p);
      total += traceOfProduct(mts, mst, p) + traceOfProduct(mts, mts, p);
    }
  }
  return static_cast<double>(q * (q + 1)) / total;
}

RobustWald ClusterRobust::wald(const std::vector<double>& beta, const std::vector<double>& contrast,
                               std::size_t q) const {
  const std::size_t p = model_.columns;
  assert(contrast.size() == q * p && beta.size() == p && q > 0 && "a q × p contrast");
  std::vector<double> cb = multiply(contrast, beta, q, p, 1);
  const Matrix cvc =
      multiply(multiply(contrast, covariance_, q, p, p), transpose(contrast, q, p), q, p, q);
  RobustWald test;
  test.wald = SpdFactor(cvc, q, "the robust covariance of the tested contrasts")
                  .quadraticForm(std::move(cb));
  test.df1 = static_cast<double>(q);
  if (type_ == RobustType::kCR1) {
    test.df2 = static_cast<double>(clusters() - p);
    test.f = test.wald / test.df1;
  } else {
    const double eta = hotellingDf(contrast, q);
    test.df2 = eta - test.df1 + 1.0;
    test.f = test.wald * test.df2 / (eta * test.df1);
  }
  test.p = test.df2 > 0.0 ? fisherFUpperTail(test.f, test.df1, test.df2) : 1.0;
  return test;
}

}  // namespace sylvara
