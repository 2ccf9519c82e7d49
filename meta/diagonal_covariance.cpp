#include "meta/diagonal_covariance.h"

#include <cassert>
#include <cmath>
#include <string>
#include <utility>

namespace sylvara {

DiagonalCovariance::DiagonalCovariance(std::vector<double> variances)
    : variances_(std::move(variances)) {
  for (std::size_t r = 0; r < variances_.size(); ++r) {
    const double v = variances_[r];
    if (!(v > 0.0) || !std::isfinite(v)) {
      throw SingularCovariance(
          r, SingularCovariance::kNoRow,
          "diagonal covariance: entry " + std::to_string(r) + " is not a positive finite number");
    }
    logDeterminant_ += std::log(v);
  }
}

// Σᵣ wᵣ·z_a(r)·z_b(r) with w = 1/v, each term formed as (w·z_a)·z_b.
std::vector<double> DiagonalCovariance::crossProducts(const std::vector<double>& z,
                                                      std::size_t p) const {
  const std::size_t n = variances_.size();
  assert(z.size() == n * p && "one row per row of V");
  std::vector<double> product(p * p, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double w = 1.0 / variances_[r];
    for (std::size_t a = 0; a < p; ++a) {
      const double wa = w * z[a * n + r];
      for (std::size_t b = a; b < p; ++b) {
        product[a * p + b] += wa * z[b * n + r];
      }
    }
  }
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      product[a * p + b] = product[b * p + a];
    }
  }
  return product;
}

DesignProducts DiagonalCovariance::designProducts(const std::vector<double>& z, std::size_t p,
                                                  const std::vector<std::size_t>& groupOf,
                                                  std::size_t m) const {
  const std::size_t n = variances_.size();
  assert(groupOf.size() == n && "one group per row");
  DesignProducts out;
  out.columns = crossProducts(z, p);
  out.mixed.assign(p * m, 0.0);
  out.groups.assign(m, 0.0);
  out.groupsDiagonal = true;
  for (std::size_t r = 0; r < n; ++r) {
    const double w = 1.0 / variances_[r];
    const std::size_t g = groupOf[r];
    for (std::size_t a = 0; a < p; ++a) {
      out.mixed[a * m + g] += w * z[a * n + r];
    }
    out.groups[g] += w;
  }
  return out;
}

std::vector<double> DiagonalCovariance::solve(const std::vector<double>& z, std::size_t p) const {
  const std::size_t n = variances_.size();
  assert(z.size() == n * p && "one row per row of V");
  std::vector<double> out = z;
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      out[c * n + r] /= variances_[r];
    }
  }
  return out;
}

}  // namespace sylvara
