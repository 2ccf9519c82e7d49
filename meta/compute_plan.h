#pragma once

#include <cstddef>
#include <string>

namespace sylvara {

/// Which covariance a fit factors: the tree pass (O(k) a pass) or the k × k matrix.
enum class Route { kTreePass, kDense };

/// What a covariance costs on each route, as the caller that knows the tree counts it.
struct ProblemSize {
  std::size_t rows = 0;       // k: the side of the dense matrix
  std::size_t columns = 1;    // columns of [y | X] whose cross-products a fit takes
  bool treePassOpen = false;  // the tree (its shape, the request) admits the pass at all
  // The pass's operations and working bytes per factorisation; both 0 where the pass is known
  // to be the cheaper whenever it is open.
  double passOperations = 0.0;
  double passBytes = 0.0;
  std::size_t coreRows = 0;  // the side of a dense core the pass factors beside it (Woodbury's)
  std::string what = "the covariance";  // whose matrix it is, for a message: "section D"
};

/// What the user allowed.
struct ComputeLimits {
  bool forceDense = false;     // --dense: the k × k matrix even where the pass is open
  int threads = 0;             // --threads; 0: not given
  int environmentThreads = 0;  // OPENBLAS_NUM_THREADS; 0: not set
  int cores = 1;               // the machine's
  // What one structure may take: --memory-limit, else the machine's available memory; 0 when
  // neither is known (no check).
  double memoryBytes = 0.0;
  bool memoryGiven = false;  // the bound is --memory-limit's
};

/// The route of one covariance and the BLAS threads of its dense factorisation.
struct ComputePlan {
  Route route = Route::kDense;
  int blasThreads = 1;  // on the tree pass, for its dense core
};

/// The one decision of route and threads. The tree pass where it is open, not refused by
/// forceDense, and costs no more operations than the dense factorisation within 1 GiB of
/// working memory, or where the matrix would pass 8 000 rows or the memory bound; dense
/// otherwise. BLAS threads: one below 2 000 rows (where threads cost more than they give), one
/// per 500 rows above, never above threads, environmentThreads (where set) or cores; the rows
/// of the dense matrix, or on the tree pass those of its core. Throws
/// InputError (requireMemory's) when the dense route is the only one and its matrix would pass
/// the memory bound.
ComputePlan computePlan(const ProblemSize& size, const ComputeLimits& limits);

/// The limits of this process: forceDense and threads as given (0: no --threads), with
/// OPENBLAS_NUM_THREADS (0 when unset or not a positive whole number), the cores of the
/// machine as the BLAS library counts them, and the memory bound: `memoryLimit` bytes where
/// positive (--memory-limit), else the MemAvailable of /proc/meminfo.
ComputeLimits processLimits(bool forceDense, int threads, double memoryLimit = 0.0);

/// Throws InputError "<what> needs <bytes> of memory, more than the <bound> <available | that
/// --memory-limit allows>; <action>" when `bytes` passes limits.memoryBytes (nothing without a
/// bound), before anything of that size is allocated.
void requireMemory(const ComputeLimits& limits, double bytes, const std::string& what,
                   const std::string& action);

/// How many of `wanted` structures of `bytesEach` bytes the memory bound holds at once: `wanted`
/// without a bound, else as many as fit, never fewer than one (refusing one that does not fit
/// alone is requireMemory's).
std::size_t structuresThatFit(const ComputeLimits& limits, double bytesEach, std::size_t wanted);

/// Bytes for a person: "512 MiB", "18.6 GiB".
std::string byteText(double bytes);

/// Sets the BLAS library's thread count, for the calls of every thread from here on; the
/// count is the library's own state. `threads` must be positive.
void useBlasThreads(int threads);

}  // namespace sylvara
