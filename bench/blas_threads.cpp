// Where threads pay in the dense route: the factorisation (dpotrf) and the cross-products of
// four columns (dtrsm, dsyrk) of an n × n covariance, timed on 1, 2, 4, 8 and 15 threads:
//   blas_threads [--sizes 100,200,...] [--threads 1,2,4,8,15] [--repeats R]
// Each figure is the fastest of R repeats (the machine is shared: the fastest is the one least
// disturbed), the repeats of all thread counts interleaved so that a burst of load falls on all.
// bench/blas_threads.md keeps the figures measured and the threshold taken from them.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "meta/dense_covariance.h"

namespace {

std::vector<std::size_t> listOption(int argc, char** argv, const char* name, const char* fallback) {
  const std::string text = bench::optionValue(argc, argv, name, fallback);
  std::vector<std::size_t> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    values.push_back(std::strtoull(text.substr(start, comma - start).c_str(), nullptr, 10));
    start = comma + 1;
  }
  return values;
}

// exp(−|i − j|/ℓ), the covariance of an Ornstein–Uhlenbeck process at evenly spaced points:
// positive definite for every n, and as far from diagonal as a tree's.
std::vector<double> covariance(std::size_t n) {
  std::vector<double> v(n * n);
  const double scale = static_cast<double>(n) / 8.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double d = std::fabs(static_cast<double>(i) - static_cast<double>(j));
      v[i * n + j] = std::exp(-d / scale);
    }
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::size_t> sizes =
      listOption(argc, argv, "--sizes", "100,200,300,500,700,1000,1500,2000,3000,4000");
  const std::vector<std::size_t> threads = listOption(argc, argv, "--threads", "1,2,4,8,15");
  const std::size_t repeats = bench::countOption(argc, argv, "--repeats", 5);
  constexpr std::size_t kColumns = 4;
  std::printf("n, threads: fastest of %zu, factor ms / cross-products ms\n", repeats);
  for (std::size_t n : sizes) {
    const std::vector<double> v = covariance(n);
    std::vector<double> z(n * kColumns);
    for (std::size_t i = 0; i < z.size(); ++i) {
      z[i] = std::sin(static_cast<double>(i));
    }
    std::vector<double> factorBest(threads.size(), std::numeric_limits<double>::infinity());
    std::vector<double> productBest = factorBest;
    for (std::size_t r = 0; r < repeats; ++r) {
      for (std::size_t t = 0; t < threads.size(); ++t) {
        sylvara::DenseCovariance dense(v, 0.0, static_cast<int>(threads[t]));
        auto start = bench::Clock::now();
        dense.refactor(0.1);
        factorBest[t] = std::min(factorBest[t], bench::secondsSince(start));
        start = bench::Clock::now();
        const std::vector<double> product = dense.crossProducts(z, kColumns);
        productBest[t] = std::min(productBest[t], bench::secondsSince(start));
        if (!(product[0] > 0.0)) {
          std::fprintf(stderr, "a cross-product that is not positive\n");
          return 1;
        }
      }
    }
    std::printf("%5zu", n);
    for (std::size_t t = 0; t < threads.size(); ++t) {
      std::printf("  %2zu: %8.3f / %7.3f", threads[t], 1e3 * factorBest[t], 1e3 * productBest[t]);
    }
    std::printf("\n");
  }
  return 0;
}
