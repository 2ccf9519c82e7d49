#include "meta/sparse_design.h"

#include <cblas.h>
#include <lapack.h>

#include <cassert>

#include "base/errors.h"

namespace sylvara {

std::optional<SparseDesign> sparseDesignOf(const std::vector<double>& yx, std::size_t k,
                                           std::size_t p) {
  assert(yx.size() == k * (p + 1) && "columns [y | X] of k rows");
  if (p < kSparseDesignColumns) {
    return std::nullopt;
  }
  std::size_t nonZero = 0;
  for (std::size_t i = k; i < yx.size(); ++i) {
    nonZero += yx[i] != 0.0 ? 1 : 0;
  }
  if (8 * nonZero > k * p) {
    return std::nullopt;
  }
  SparseDesign x;
  x.k = k;
  x.start.reserve(p + 1);
  x.row.reserve(nonZero);
  x.value.reserve(nonZero);
  for (std::size_t j = 0; j < p; ++j) {
    x.start.push_back(x.row.size());
    const double* column = &yx[(j + 1) * k];
    for (std::size_t i = 0; i < k; ++i) {
      if (column[i] != 0.0) {
        x.row.push_back(i);
        x.value.push_back(column[i]);
      }
    }
  }
  x.start.push_back(x.row.size());
  return x;
}

std::vector<double> crossProductsWith(const SparseDesign& x, const std::vector<double>& yx,
                                      const std::vector<double>& solved) {
  const std::size_t k = x.k;
  const std::size_t c = x.columns() + 1;
  assert(solved.size() == k * c && "a solved column per column of [y | X]");
  // t holds (S′Z)′ row by row, so that each solved column's products land side by side; then
  // s = ½(t + t′).
  std::vector<double> t(c * c);
  for (std::size_t b = 0; b < c; ++b) {
    const double* column = &solved[b * k];
    double* row = &t[b * c];
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      sum += yx[i] * column[i];
    }
    row[0] = sum;
    for (std::size_t a = 1; a < c; ++a) {
      double product = 0.0;
      for (std::size_t e = x.start[a - 1]; e < x.start[a]; ++e) {
        product += x.value[e] * column[x.row[e]];
      }
      row[a] = product;
    }
  }
  std::vector<double> s(c * c);
  for (std::size_t a = 0; a < c; ++a) {
    s[a * c + a] = t[a * c + a];
    for (std::size_t b = 0; b < a; ++b) {
      const double mean = 0.5 * (t[b * c + a] + t[a * c + b]);
      s[a * c + b] = s[b * c + a] = mean;
    }
  }
  return s;
}

// Row-major N is column-major N′, upper triangular.
std::vector<double> denseTimesLowerTransposed(std::vector<double> m, std::size_t k,
                                              const std::vector<double>& n) {
  const std::size_t p = k == 0 ? 0 : m.size() / k;
  assert(m.size() == k * p && n.size() == p * p && "a k × p matrix and a p × p factor");
  if (p > 0) {
    cblas_dtrmm(CblasColMajor, CblasRight, CblasUpper, CblasNoTrans, CblasNonUnit,
                static_cast<int>(k), static_cast<int>(p), 1.0, n.data(), static_cast<int>(p),
                m.data(), static_cast<int>(k));
  }
  return m;
}

// Row-major symmetric A is its own column-major array; LAPACK's lower triangle in column-major
// order is the upper one read row-major, so N = R⁻¹ is read transposed.
std::vector<double> inverseWithRoot(std::vector<double> a, std::size_t p,
                                    std::vector<double>* rootInverse) {
  assert(a.size() == p * p && "a p × p matrix");
  const char lower = 'L';
  const char nonUnit = 'N';
  const lapack_int side = static_cast<lapack_int>(p);
  lapack_int info = 0;
  LAPACK_dpotrf(&lower, &side, a.data(), &side, &info);
  if (info == 0) {
    LAPACK_dtrtri(&lower, &nonUnit, &side, a.data(), &side, &info);
  }
  if (info != 0) {
    throw NumericalError("the matrix X'V^-1X of the fixed effects is singular");
  }
  rootInverse->assign(p * p, 0.0);
  for (std::size_t col = 0; col < p; ++col) {
    for (std::size_t row = col; row < p; ++row) {
      (*rootInverse)[row * p + col] = a[col * p + row];
    }
  }
  LAPACK_dlauum(&lower, &side, a.data(), &side, &info);
  assert(info == 0 && "arguments LAPACK accepts");
  for (std::size_t col = 0; col < p; ++col) {
    for (std::size_t row = col + 1; row < p; ++row) {
      a[row * p + col] = a[col * p + row];
    }
  }
  return a;
}

}  // namespace sylvara
