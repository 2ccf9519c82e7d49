// Section A alone for 10^3..10^6 studies in twelve groups and, its worst case, in groups of one
// study each (time and peak memory), the dense Cholesky for k = 500..5000 (GFlop/s), and the
// engine's whole dense analysis as section B runs it.
// Each measurement runs in its own child process, so that its peak resident size is its own.
//
//   section_a [--quick]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "meta/cholesky.h"
#include "meta/covariance_source.h"
#include "meta/linear_algebra.h"
#include "meta/meta_analysis.h"
#include "meta/traditional_analysis.h"

namespace {

using Clock = std::chrono::steady_clock;

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
  NEWMAT::ColumnVector ey = sylvara::filledColumn(k, 0.0);
  NEWMAT::ColumnVector ev = sylvara::filledColumn(k, 0.0);
  std::copy(y.begin(), y.end(), ey.Store());
  std::copy(v.begin(), v.end(), ev.Store());
  const double before = peakMiB();
  const auto start = Clock::now();
  const sylvara::AnalysisResult r = sylvara::traditionalMetaAnalysis(ey, ev, codes);
  const double seconds = secondsSince(start);
  std::printf("  k = %8zu, m = %8zu   %8.3f s   peak %8.1f MiB (inputs %7.1f MiB)   tau2 %.5f\n", k,
              groups, seconds, peakMiB(), before, r.tau2);
}

void denseCholesky(std::size_t k) {
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
  studies(k, y, v, codes);
  std::vector<double> a = treeCovariance(k, v);
  for (std::size_t i = 0; i < k; ++i) {
    a[i * k + i] += 0.05;
  }
  const auto start = Clock::now();
  const std::size_t ok = sylvara::choleskyLower(a.data(), k, k);
  const double seconds = secondsSince(start);
  const double flops = static_cast<double>(k) * k * k / 3.0;
  std::printf("  k = %5zu   %7.3f s   %6.2f GFlop/s%s\n", k, seconds, flops / seconds / 1e9,
              ok == k ? "" : "   (NOT positive definite)");
}

void denseAnalysis(std::size_t k) {
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
  studies(k, y, v, codes);
  const sylvara::GroupDesign design = sylvara::makeGroupDesign(codes);
  std::vector<double> whole = treeCovariance(k, v);
  std::vector<std::vector<double>> blocks = sylvara::groupBlocks(whole, design);
  sylvara::DenseCovariance source(std::move(whole), std::move(blocks), {}, "section B");
  const auto start = Clock::now();
  const sylvara::AnalysisResult r = sylvara::runAnalysis(source, y, v, design);
  const double seconds = secondsSince(start);
  std::printf("  k = %5zu, 12 groups   %7.3f s   peak %7.1f MiB   Q_W %.2f\n", k, seconds,
              peakMiB(), r.within.q);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("Section A (diagonal covariance), traditionalMetaAnalysis alone:\n");
  for (std::size_t k : {1000u, 10000u, 100000u, 1000000u}) {
    inChild([k] { sectionA(k, 12); });
  }
  for (std::size_t k : {100000u, 1000000u}) {
    inChild([k] { sectionA(k, k); });
  }
  std::printf("Dense Cholesky factorisation, one k x k covariance:\n");
  const std::vector<std::size_t> denseSizes =
      quick ? std::vector<std::size_t>{500, 1000, 2000}
            : std::vector<std::size_t>{500, 1000, 2000, 3000, 5000};
  for (std::size_t k : denseSizes) {
    inChild([k] { denseCholesky(k); });
  }
  std::printf("Dense analysis as section B runs it (V and V + tau2 I, 2 x 12 group matrices):\n");
  const std::vector<std::size_t> analysisSizes =
      quick ? std::vector<std::size_t>{2000} : std::vector<std::size_t>{2000, 5000};
  for (std::size_t k : analysisSizes) {
    inChild([k] { denseAnalysis(k); });
  }
  return 0;
}
