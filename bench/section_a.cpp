// Section A alone for 10^3..10^6 studies in twelve groups and, its worst case, in groups of one
// study each (time and peak memory), the dense factor (LAPACK dpotrf) for k = 500..5000 on one
// thread and on every core (GFlop/s), and the engine's whole dense analysis as section B runs it.
// Each measurement runs in its own child process, so that its peak resident size is its own.
//
//   section_a [--quick]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "meta/dense_covariance.h"
#include "meta/meta_analysis.h"
#include "meta/traditional_analysis.h"

namespace {

using bench::Clock;
using bench::peakMiB;
using bench::secondsSince;

void inChild(const std::function<void()>& work) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("  (measurement failed, status %d)\n", status);
  }
}

// Effects and variances of a plausible data set in `groups` groups.
void studies(std::size_t k, std::vector<double>& y, std::vector<double>& v,
             std::vector<std::string>& codes, std::size_t groups = 12) {
  y.resize(k);
  v.resize(k);
  codes.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double t = static_cast<double>(i);
    y[i] = 0.3 + 0.4 * std::sin(0.37 * t) + 0.1 * static_cast<double>(i % 12);
    v[i] = 0.01 + 0.09 * (0.5 + 0.5 * std::cos(1.3 * t));
    codes[i] = std::to_string(i % groups + 1);
  }
}

// A tree-shaped covariance: tips share 0.8 per level of the binary hierarchy they agree on.
std::vector<double> treeCovariance(std::size_t k, const std::vector<double>& v) {
  std::vector<double> a(k * k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double shared = 1.0;
      for (std::size_t bit = i ^ j; bit != 0; bit >>= 1) {
        shared *= 0.8;
      }
      a[i * k + j] = a[j * k + i] = std::sqrt(v[i] * v[j]) * shared;
    }
  }
  return a;
}

void sectionA(std::size_t k, std::size_t groups) {
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
  studies(k, y, v, codes, groups);
  const double before = peakMiB();
  const auto start = Clock::now();
  const sylvara::AnalysisResult r = sylvara::traditionalMetaAnalysis(y, v, codes);
  const double seconds = secondsSince(start);
  std::printf("  k = %8zu, m = %8zu   %8.3f s   peak %8.1f MiB (inputs %7.1f MiB)   tau2 %.5f\n", k,
              groups, seconds, peakMiB(), before, r.tau2);
}

// The factorisation alone: the matrix is built (and its triangle mirrored) first, then factored
// again for τ², which is what refactor times.
void denseFactor(std::size_t k, int threads) {
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
  studies(k, y, v, codes);
  sylvara::DenseCovariance factor(treeCovariance(k, v), 0.05, threads);
  const auto start = Clock::now();
  factor.refactor(0.05);
  const double seconds = secondsSince(start);
  const double flops = static_cast<double>(k) * k * k / 3.0;
  std::printf("  k = %5zu, %-11s  %7.3f s   %7.2f GFlop/s\n", k,
              threads == 1 ? "one thread" : "every core", seconds, flops / seconds / 1e9);
}

// Dense matrices as section B's dense route factors them: the whole one kept and factored again
// for τ², a group's built when asked for.
class DenseFactors final : public sylvara::CovarianceFactors {
 public:
  DenseFactors(std::size_t k, const std::vector<double>& v, const sylvara::GroupDesign& design)
      : k_(k), v_(v), design_(design) {}
  const sylvara::FactoredCovariance& whole(double tau2) override {
    if (whole_) {
      whole_->refactor(tau2);
    } else {
      whole_ = std::make_unique<sylvara::DenseCovariance>(treeCovariance(k_, v_), tau2);
    }
    return *whole_;
  }
  const sylvara::FactoredCovariance& group(std::size_t j, double tau2) override {
    const std::vector<std::size_t>& members = design_.members[j];
    const std::vector<double> full = treeCovariance(k_, v_);
    std::vector<double> block(members.size() * members.size());
    for (std::size_t p = 0; p < members.size(); ++p) {
      for (std::size_t q = 0; q < members.size(); ++q) {
        block[p * members.size() + q] = full[members[p] * k_ + members[q]];
      }
    }
    group_ = std::make_unique<sylvara::DenseCovariance>(std::move(block), tau2);
    return *group_;
  }

 private:
  std::size_t k_;
  const std::vector<double>& v_;
  const sylvara::GroupDesign& design_;
  std::unique_ptr<sylvara::DenseCovariance> whole_;
  std::unique_ptr<sylvara::DenseCovariance> group_;
};

void denseAnalysis(std::size_t k) {
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
  studies(k, y, v, codes);
  const sylvara::GroupDesign design = sylvara::makeGroupDesign(codes);
  DenseFactors factors(k, v, design);
  sylvara::AnalysisInput input;
  input.effects = &y;
  input.variances = &v;
  input.design = &design;
  input.section = "section B";
  const auto start = Clock::now();
  const sylvara::AnalysisResult r = sylvara::runAnalysis(factors, input);
  const double seconds = secondsSince(start);
  std::printf("  k = %5zu, 12 groups   %7.3f s   peak %7.1f MiB   Q_W %.2f\n", k, seconds,
              peakMiB(), r.within.q);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::hasFlag(argc, argv, "--quick");
  std::printf("Section A (diagonal covariance), traditionalMetaAnalysis alone:\n");
  for (std::size_t k : {1000u, 10000u, 100000u, 1000000u}) {
    inChild([k] { sectionA(k, 12); });
  }
  for (std::size_t k : {100000u, 1000000u}) {
    inChild([k] { sectionA(k, k); });
  }
  std::printf("Dense factorisation (LAPACK dpotrf), one k x k covariance:\n");
  const std::vector<std::size_t> denseSizes =
      quick ? std::vector<std::size_t>{500, 1000, 2000}
            : std::vector<std::size_t>{500, 1000, 2000, 3000, 5000};
  for (std::size_t k : denseSizes) {
    for (int threads : {1, 0}) {
      inChild([k, threads] { denseFactor(k, threads); });
    }
  }
  std::printf(
      "Dense analysis as section B runs it (V and V + tau2 I, 2 x 12 group matrices; the\n"
      "group matrices are cut from a k x k one built each time):\n");
  const std::vector<std::size_t> analysisSizes =
      quick ? std::vector<std::size_t>{2000} : std::vector<std::size_t>{2000, 5000};
  for (std::size_t k : analysisSizes) {
    inChild([k] { denseAnalysis(k); });
  }
  return 0;
}
