#include "meta/compute_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/errors.h"

namespace sylvara {
namespace {

constexpr Route kTree = Route::kTreePass;
constexpr Route kDense = Route::kDense;

// A section B covariance: the pass, where open, is always the cheaper.
ProblemSize sectionB(std::size_t rows, bool open) {
  ProblemSize size;
  size.rows = rows;
  size.treePassOpen = open;
  return size;
}

TEST(ComputePlan, ChoosesRouteAndThreadsBySizeWithinWhatTheUserAllowed) {
  struct Case {
    const char* what;
    std::size_t rows;
    bool open;        // the tree admits the pass
    bool forceDense;  // --dense
    int threads;      // --threads (0: not given)
    int environment;  // OPENBLAS_NUM_THREADS (0: not set)
    Route route;
    int blasThreads;
  };
  const Case kCases[] = {
      {"the pass where open", 5000, true, false, 0, 0, kTree, 1},
      {"--dense refuses the pass", 5000, true, true, 0, 0, kDense, 10},
      {"a closed pass is dense", 68, false, false, 0, 0, kDense, 1},
      {"68 x 68 on one thread", 68, true, true, 0, 0, kDense, 1},
      {"1 999 rows still on one", 1999, false, false, 0, 0, kDense, 1},
      {"2 000 rows on four", 2000, false, false, 0, 0, kDense, 4},
      {"4 000 rows on eight", 4000, false, false, 0, 0, kDense, 8},
      {"no more than the cores", 8000, false, false, 0, 0, kDense, 15},
      {"no more than --threads", 2000, false, false, 3, 0, kDense, 3},
      {"--threads 1 holds", 4000, false, false, 1, 0, kDense, 1},
      {"--threads above the size's count", 3000, false, false, 12, 0, kDense, 6},
      {"no more than OPENBLAS_NUM_THREADS", 4000, false, false, 0, 2, kDense, 2},
      {"the smaller of both bounds", 4000, false, false, 6, 10, kDense, 6},
      {"the environment below --threads", 4000, false, false, 10, 6, kDense, 6},
      {"small stays on one whatever allowed", 300, false, true, 8, 8, kDense, 1},
      {"an empty matrix", 0, false, false, 0, 0, kDense, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ComputeLimits limits;
    limits.forceDense = c.forceDense;
    limits.threads = c.threads;
    limits.environmentThreads = c.environment;
    limits.cores = 15;  // a machine of 15 cores
    const ComputePlan plan = computePlan(sectionB(c.rows, c.open), limits);
    EXPECT_EQ(plan.route, c.route);
    EXPECT_EQ(plan.blasThreads, c.blasThreads);
  }
}

// The tree pass's dense core (Woodbury's, for studies that span species) is factored on threads
// by its own side, within the same bounds.
TEST(ComputePlan, ThreadsTheTreePassCoreBySize) {
  const struct {
    std::size_t coreRows;
    int threads;  // --threads (0: not given)
    int blasThreads;
  } kCases[] = {{0, 0, 1}, {1999, 0, 1}, {4333, 0, 8}, {4333, 3, 3}, {20000, 0, 15}};
  for (const auto& c : kCases) {
    ProblemSize size = sectionB(5000, true);
    size.coreRows = c.coreRows;
    ComputeLimits limits;
    limits.threads = c.threads;
    limits.cores = 15;
    const ComputePlan plan = computePlan(size, limits);
    EXPECT_EQ(plan.route, kTree) << c.coreRows;
    EXPECT_EQ(plan.blasThreads, c.blasThreads) << c.coreRows;
  }
}

// Section D counts the pass's operations and frames: the pass where it is no dearer than
// dpotrf's k³/3 + k²·columns within 1 GiB, and always beyond 8 000 rows.
TEST(ComputePlan, WeighsThePassAgainstTheFactorisation) {
  struct Case {
    const char* what;
    std::size_t rows;
    double operations;
    double bytes;
    Route route;
  };
  // 300 rows and 4 columns: 300²·(100 + 4) = 9 360 000 operations for the dense factor.
  const Case kCases[] = {
      {"cheaper pass", 300, 9.36e6, 1e6, kTree},
      {"dearer pass", 300, 9.37e6, 1e6, kDense},
      {"pass beyond 1 GiB", 300, 1e3, 1.1 * (1 << 30), kDense},
      {"dearer pass beyond 8 000 rows", 8001, 1e15, 1e12, kTree},
      {"dearer pass at 8 000 rows", 8000, 1e15, 1e3, kDense},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ProblemSize size;
    size.rows = c.rows;
    size.columns = 4;
    size.treePassOpen = true;
    size.passOperations = c.operations;
    size.passBytes = c.bytes;
    ComputeLimits limits;
    limits.cores = 4;
    EXPECT_EQ(computePlan(size, limits).route, c.route);
  }
}

// A dense matrix past the memory bound: the tree pass where it is open, else a message that
// names the matrix, its size and the bound, before anything is allocated.
TEST(ComputePlan, KeepsTheDenseMatrixWithinTheMemoryBound) {
  ComputeLimits limits;
  limits.cores = 4;
  limits.memoryBytes = 64.0 * 1024 * 1024;
  limits.memoryGiven = true;
  ProblemSize size;
  size.rows = 5000;  // 191 MiB
  size.what = "section D";
  size.treePassOpen = true;
  size.passOperations = 1e20;  // the pass would lose on operations alone
  EXPECT_EQ(computePlan(size, limits).route, Route::kTreePass);
  size.treePassOpen = false;
  try {
    computePlan(size, limits);
    FAIL() << "the 5000 × 5000 matrix was allowed";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(),
                 "section D: the 5000 × 5000 covariance matrix needs 191 MiB of memory, more "
                 "than the 64.0 MiB that --memory-limit allows; give a tree the pass can take "
                 "(section B: an ultrametric tree), fewer effects, or --memory-limit on a "
                 "machine with the memory");
  }
  size.rows = 2000;  // 31 MiB
  EXPECT_EQ(computePlan(size, limits).route, Route::kDense);
  limits.memoryBytes = 0.0;  // unknown: no bound
  size.rows = 50000;
  EXPECT_EQ(computePlan(size, limits).route, Route::kDense);
  EXPECT_EQ(byteText(18.6 * 1024 * 1024 * 1024), "18.6 GiB");
  EXPECT_EQ(byteText(512), "512 bytes");
}

TEST(ComputePlan, CountsTheStructuresThatFitTheMemoryBoundAtOnce) {
  struct Case {
    const char* what;
    double memory;  // 0: no bound known
    double each;
    std::size_t wanted;
    std::size_t fit;
  };
  const Case kCases[] = {
      {"no bound: all", 0.0, 1e12, 15, 15},
      {"all fit", 100.0, 6.0, 15, 15},
      {"exactly all", 90.0, 6.0, 15, 15},
      {"one short of all", 89.0, 6.0, 15, 14},
      {"some", 20.0, 6.0, 15, 3},
      {"one", 6.0, 6.0, 15, 1},
      {"not even one: one, for requireMemory to refuse", 5.0, 6.0, 15, 1},
      {"nothing asked for", 100.0, 6.0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ComputeLimits limits;
    limits.memoryBytes = c.memory;
    EXPECT_EQ(structuresThatFit(limits, c.each, c.wanted), c.fit);
  }
}

TEST(ComputePlan, ReadsOpenblasNumThreadsWhenItIsAPositiveWholeNumber) {
  const char* saved = std::getenv("OPENBLAS_NUM_THREADS");
  const std::string kept = saved ? saved : "";
  struct Case {
    const char* text;  // nullptr: unset
    int threads;
  };
  const Case kCases[] = {{nullptr, 0}, {"3", 3}, {"0", 0}, {"-2", 0}, {"2x", 0}, {"", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    if (c.text) {
      setenv("OPENBLAS_NUM_THREADS", c.text, 1);
    } else {
      unsetenv("OPENBLAS_NUM_THREADS");
    }
    const ComputeLimits limits = processLimits(true, 5);
    EXPECT_EQ(limits.environmentThreads, c.threads);
    EXPECT_TRUE(limits.forceDense);
    EXPECT_EQ(limits.threads, 5);
    EXPECT_GE(limits.cores, 1);
  }
  if (saved) {
    setenv("OPENBLAS_NUM_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("OPENBLAS_NUM_THREADS");
  }
}

}  // namespace
}  // namespace sylvara
