#include "meta/factored_covariance.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace sylvara {

DesignProducts FactoredCovariance::designProducts(const std::vector<double>& z, std::size_t p,
                                                  const std::vector<std::size_t>& groupOf,
                                                  std::size_t m) const {
  const std::size_t n = size();
  assert(z.size() == n * p && groupOf.size() == n && "one row per row of V");
  const std::size_t width = p + m;
  std::vector<double> all(n * width, 0.0);
  std::copy(z.begin(), z.end(), all.begin());
  for (std::size_t r = 0; r < n; ++r) {
    assert(groupOf[r] < m && "a group index below m");
    all[(p + groupOf[r]) * n + r] = 1.0;
  }
  const std::vector<double> product = crossProducts(all, width);
  DesignProducts out;
  out.columns.resize(p * p);
  out.mixed.resize(p * m);
  out.groups.resize(m * m);
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      out.columns[a * p + b] = product[a * width + b];
    }
    for (std::size_t g = 0; g < m; ++g) {
      out.mixed[a * m + g] = product[a * width + p + g];
    }
  }
  for (std::size_t g = 0; g < m; ++g) {
    for (std::size_t h = 0; h < m; ++h) {
      out.groups[g * m + h] = product[(p + g) * width + p + h];
    }
  }
  return out;
}

std::vector<double> FactoredCovariance::solve(const std::vector<double>& z, std::size_t p) const {
  const std::size_t n = size();
  assert(z.size() == n * p && "one row per row of V");
  std::vector<double> out(n * p);
  std::vector<double> columns(n * (p + 1), 0.0);
  std::copy(z.begin(), z.end(), columns.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    columns[r] = 1.0;
    const std::vector<double> product = crossProducts(columns, p + 1);
    for (std::size_t c = 0; c < p; ++c) {
      out[c * n + r] = product[c + 1];
    }
    columns[r] = 0.0;
  }
  return out;
}

std::optional<std::vector<double>> FactoredCovariance::levelTraces(const std::vector<double>& w,
                                                                   std::size_t p) const {
  const std::size_t n = size();
  assert(w.size() == n * p && "one row per row of V");
  std::vector<double> traces;
  for (std::size_t j = 0; j < p; ++j) {
    const std::vector<double> column(w.begin() + static_cast<std::ptrdiff_t>(j * n),
                                     w.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
    const std::optional<std::vector<double>> products = levelProducts(column);
    if (!products) {
      return std::nullopt;
    }
    traces.resize(products->size() / std::max<std::size_t>(n, 1), 0.0);
    for (std::size_t l = 0; l < traces.size(); ++l) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        sum += column[i] * (*products)[l * n + i];
      }
      traces[l] += sum;
    }
  }
  return traces;
}

}  // namespace sylvara
