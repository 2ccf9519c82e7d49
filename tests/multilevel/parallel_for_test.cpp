#include "multilevel/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

namespace sylvara {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceOnAWorkerOfItsOwn) {
  for (unsigned threads : {1u, 4u, 64u}) {
    std::vector<int> runs(1000, 0);
    std::vector<unsigned> worker(runs.size(), 0);
    parallelFor(runs.size(), threads, [&](unsigned w, std::size_t j) {
      ++runs[j];
      worker[j] = w;
    });
    for (std::size_t j = 0; j < runs.size(); ++j) {
      ASSERT_EQ(runs[j], 1) << threads << " threads, index " << j;
      ASSERT_LT(worker[j], threads);
    }
  }
}

// A failure on a worker thread, out of memory above all, must reach the caller's handler (the
// run's "not enough memory" notice), not end the program through std::terminate.
TEST(ParallelFor, PassesTheFirstFailureBackOnceEveryThreadHasStopped) {
  std::atomic<int> finished{0};
  EXPECT_THROW(parallelFor(10000, 8,
                           [&](unsigned, std::size_t j) {
                             if (j == 17) {
                               throw std::bad_alloc();
                             }
                             ++finished;
                           }),
               std::bad_alloc);
  EXPECT_GE(finished.load(), 17);  // the indices before it were taken and done
}

}  // namespace
}  // namespace sylvara
