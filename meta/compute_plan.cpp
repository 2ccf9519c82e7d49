#include "meta/compute_plan.h"

#include <cblas.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/errors.h"

namespace sylvara {

namespace {

// Above this side the matrix (8 bytes a cell) is not built while the pass is open.
constexpr std::size_t kDenseLimit = 8000;
// The pass's frames beyond this many bytes go to the dense route.
constexpr double kPassMemory = 1 << 30;
// On a loaded machine threads do not pay below 2 000 rows (their waits for one another take
// longer than the work); above, dpotrf gains by one per 500 rows (bench/blas_threads.md).
constexpr std::size_t kThreadedRows = 2000;
constexpr std::size_t kRowsPerThread = 500;

int positiveCount(const char* text) {
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 && value <= INT_MAX ? static_cast<int>(value) : 0;
}

// The dense route's working memory: the k × k matrix and a little for its columns.
double denseBytes(const ProblemSize& size) {
  const double k = static_cast<double>(size.rows);
  return 8.0 * k * (k + 2.0 * static_cast<double>(size.columns));
}

bool denseFits(const ProblemSize& size, const ComputeLimits& limits) {
  return limits.memoryBytes <= 0.0 || denseBytes(size) <= limits.memoryBytes;
}

// MemAvailable of /proc/meminfo in bytes, 0 where it cannot be read.
double availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.compare(0, 13, "MemAvailable:") == 0) {
      std::istringstream fields(line.substr(13));
      double kib = 0.0;
      fields >> kib;
      return kib * 1024.0;
    }
  }
  return 0.0;
}

Route route(const ProblemSize& size, const ComputeLimits& limits) {
  if (!size.treePassOpen || limits.forceDense) {
    return Route::kDense;
  }
  if (!denseFits(size, limits)) {
    return Route::kTreePass;
  }
  // dpotrf's k³/3 and the k² of each column solved with the factor.
  const double k = static_cast<double>(size.rows);
  const double denseOperations = k * k * (k / 3.0 + static_cast<double>(size.columns));
  const bool passCheaper = size.passOperations <= denseOperations && size.passBytes <= kPassMemory;
  return size.rows > kDenseLimit || passCheaper ? Route::kTreePass : Route::kDense;
}

// One BLAS thread below kThreadedRows rows of a dense factor, one per kRowsPerThread above,
// never more than the limits allow.
int blasThreadsFor(std::size_t rows, const ComputeLimits& limits) {
  int allowed = std::max(limits.cores, 1);
  if (limits.threads > 0) {
    allowed = std::min(allowed, limits.threads);
  }
  if (limits.environmentThreads > 0) {
    allowed = std::min(allowed, limits.environmentThreads);
  }
  const std::size_t bySize = rows < kThreadedRows ? 1 : rows / kRowsPerThread;
  return static_cast<int>(std::min(bySize, static_cast<std::size_t>(allowed)));
}

}  // namespace

ComputePlan computePlan(const ProblemSize& size, const ComputeLimits& limits) {
  ComputePlan plan;
  plan.route = route(size, limits);
  if (plan.route == Route::kTreePass) {
    plan.blasThreads = blasThreadsFor(size.coreRows, limits);
    return plan;
  }
  requireMemory(limits, denseBytes(size),
                size.what + ": the " + std::to_string(size.rows) + " × " +
                    std::to_string(size.rows) + " covariance matrix",
                limits.forceDense && size.treePassOpen
                    ? "leave out --dense, so that the tree pass is taken"
                    : "give a tree the pass can take (section B: an ultrametric tree), fewer "
                      "effects, or --memory-limit on a machine with the memory");
  plan.blasThreads = blasThreadsFor(size.rows, limits);
  return plan;
}

ComputeLimits processLimits(bool forceDense, int threads, double memoryLimit) {
  ComputeLimits limits;
  limits.memoryGiven = memoryLimit > 0.0;
  limits.memoryBytes = limits.memoryGiven ? memoryLimit : availableMemory();
  limits.forceDense = forceDense;
  limits.threads = threads;
  limits.environmentThreads = positiveCount(std::getenv("OPENBLAS_NUM_THREADS"));
  limits.cores = openblas_get_num_procs();
  return limits;
}

std::size_t structuresThatFit(const ComputeLimits& limits, double bytesEach, std::size_t wanted) {
  if (limits.memoryBytes <= 0.0 || bytesEach <= 0.0) {
    return wanted;
  }
  const double fit = std::floor(limits.memoryBytes / bytesEach);
  return fit >= static_cast<double>(wanted)
             ? wanted
             : std::max<std::size_t>(1, static_cast<std::size_t>(fit));
}

std::string byteText(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 100.0 ? "%.0f %s" : "%.1f %s", bytes,
                units[unit]);
  return text;
}

void requireMemory(const ComputeLimits& limits, double bytes, const std::string& what,
                   const std::string& action) {
  if (limits.memoryBytes <= 0.0 || bytes <= limits.memoryBytes) {
    return;
  }
  throw InputError(what + " needs " + byteText(bytes) + " of memory, more than the " +
                   byteText(limits.memoryBytes) +
                   (limits.memoryGiven ? " that --memory-limit allows" : " available") + "; " +
                   action);
}

void useBlasThreads(int threads) {
  assert(threads > 0 && "a positive thread count");
  // Unchanged counts are not set again: trees analysed side by side all ask for one thread.
  if (openblas_get_num_threads() != threads) {
    openblas_set_num_threads(threads);
  }
}

}  // namespace sylvara
