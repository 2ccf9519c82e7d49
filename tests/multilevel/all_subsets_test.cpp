#include "multilevel/all_subsets.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace sylvara {
namespace {

TEST(AllSubsets, CountsTheModelsOfAtMostSoManyTerms) {
  struct Case {
    std::size_t terms;
    std::size_t maxTerms;
    double models;
  };
  const Case kCases[] = {
      {0, 0, 1},
      {4, 4, 16},
      {4, 9, 16},
      {4, 2, 11},
      {15, 15, 32768},
      {16, 16, 65536},
      {40, 3, 1 + 40 + 780 + 9880},
      {64, 64, 18446744073709551616.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.terms);
    EXPECT_DOUBLE_EQ(subsetCount(c.terms, c.maxTerms), c.models);
  }
}

TEST(AllSubsets, ListsEverySubsetOnceBySizeThenInOrder) {
  using Subsets = std::vector<std::vector<std::size_t>>;
  EXPECT_EQ(termSubsets(3, 3), (Subsets{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}));
  EXPECT_EQ(termSubsets(4, 1), (Subsets{{}, {0}, {1}, {2}, {3}}));
  EXPECT_EQ(termSubsets(0, 5), (Subsets{{}}));
  const Subsets many = termSubsets(10, 4);
  EXPECT_EQ(static_cast<double>(many.size()), subsetCount(10, 4));
  EXPECT_EQ(std::set<std::vector<std::size_t>>(many.begin(), many.end()).size(), many.size());
}

}  // namespace
}  // namespace sylvara
