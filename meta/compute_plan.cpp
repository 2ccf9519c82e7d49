#include "meta/compute_plan.h"

#include <cblas.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>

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

Route route(const ProblemSize& size, const ComputeLimits& limits) {
  if (!size.treePassOpen || limits.forceDense) {
    return Route::kDense;
  }
  // dpotrf's k³/3 and the k² of each column solved with the factor.
  const double k = static_cast<double>(size.rows);
  const double denseOperations = k * k * (k / 3.0 + static_cast<double>(size.columns));
  const bool passCheaper = size.passOperations <= denseOperations && size.passBytes <= kPassMemory;
  return size.rows > kDenseLimit || passCheaper ? Route::kTreePass : Route::kDense;
}

}  // namespace

ComputePlan computePlan(const ProblemSize& size, const ComputeLimits& limits) {
  ComputePlan plan;
  plan.route = route(size, limits);
  if (plan.route == Route::kTreePass) {
    return plan;
  }
  int allowed = std::max(limits.cores, 1);
  if (limits.threads > 0) {
    allowed = std::min(allowed, limits.threads);
  }
  if (limits.environmentThreads > 0) {
    allowed = std::min(allowed, limits.environmentThreads);
  }
  const std::size_t bySize = size.rows < kThreadedRows ? 1 : size.rows / kRowsPerThread;
  plan.blasThreads = static_cast<int>(std::min(bySize, static_cast<std::size_t>(allowed)));
  return plan;
}

ComputeLimits processLimits(bool forceDense, int threads) {
  ComputeLimits limits;
  limits.forceDense = forceDense;
  limits.threads = threads;
  limits.environmentThreads = positiveCount(std::getenv("OPENBLAS_NUM_THREADS"));
  limits.cores = openblas_get_num_procs();
  return limits;
}

void useBlasThreads(int threads) {
  assert(threads > 0 && "a positive thread count");
  // Unchanged counts are not set again: trees analysed side by side all ask for one thread.
  if (openblas_get_num_threads() != threads) {
    openblas_set_num_threads(threads);
  }
}

}  // namespace sylvara
