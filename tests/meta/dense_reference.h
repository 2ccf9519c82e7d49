#pragma once

// Dense linear algebra written out plainly for the tests: an independent reference for the
// factored covariances (Gaussian elimination with partial pivoting, no library).

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace sylvara::testing_support {

/// Z′C⁻¹Z (p × p, row-major) and ln |det C| of a k × k row-major matrix C and the columns of z
/// (k × p, column-major).
struct DenseReference {
  std::vector<double> product;
  double logDeterminant = 0.0;
};

inline DenseReference denseReference(std::vector<double> c, const std::vector<double>& z,
                                     std::size_t p) {
  const std::size_t k =
      p == 0 ? static_cast<std::size_t>(std::llround(std::sqrt(c.size()))) : z.size() / p;
  // x = C⁻¹z, column-major like z.
  std::vector<double> x = z;
  double logDet = 0.0;
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < k; ++r) {
      if (std::fabs(c[r * k + col]) > std::fabs(c[pivot * k + col])) {
        pivot = r;
      }
    }
    if (pivot != col) {
      for (std::size_t j = 0; j < k; ++j) {
        std::swap(c[col * k + j], c[pivot * k + j]);
      }
      for (std::size_t j = 0; j < p; ++j) {
        std::swap(x[j * k + col], x[j * k + pivot]);
      }
    }
    const double u = c[col * k + col];
    logDet += std::log(std::fabs(u));
    for (std::size_t r = col + 1; r < k; ++r) {
      const double f = c[r * k + col] / u;
      for (std::size_t j = col; j < k; ++j) {
        c[r * k + j] -= f * c[col * k + j];
      }
      for (std::size_t j = 0; j < p; ++j) {
        x[j * k + r] -= f * x[j * k + col];
      }
    }
  }
  for (std::size_t col = k; col-- > 0;) {
    for (std::size_t j = 0; j < p; ++j) {
      double s = x[j * k + col];
      for (std::size_t r = col + 1; r < k; ++r) {
        s -= c[col * k + r] * x[j * k + r];
      }
      x[j * k + col] = s / c[col * k + col];
    }
  }
  DenseReference result{std::vector<double>(p * p, 0.0), logDet};
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      for (std::size_t i = 0; i < k; ++i) {
        result.product[a * p + b] += z[a * k + i] * x[b * k + i];
      }
    }
  }
  return result;
}

/// The solution of the small system A·x = b (A n × n row-major), by the same elimination.
inline std::vector<double> solveReference(const std::vector<double>& a, std::vector<double> b) {
  const std::size_t n = b.size();
  std::vector<double> m = a;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::fabs(m[r * n + col]) > std::fabs(m[pivot * n + col])) {
        pivot = r;
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      std::swap(m[col * n + j], m[pivot * n + j]);
    }
    std::swap(b[col], b[pivot]);
    for (std::size_t r = col + 1; r < n; ++r) {
      const double f = m[r * n + col] / m[col * n + col];
      for (std::size_t j = col; j < n; ++j) {
        m[r * n + j] -= f * m[col * n + j];
      }
      b[r] -= f * b[col];
    }
  }
  for (std::size_t col = n; col-- > 0;) {
    double s = b[col];
    for (std::size_t r = col + 1; r < n; ++r) {
      s -= m[col * n + r] * b[r];
    }
    b[col] = s / m[col * n + col];
  }
  return b;
}

}  // namespace sylvara::testing_support
