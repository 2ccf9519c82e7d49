// GoogleMock before Newmat: Newmat's headers define a macro Throw that breaks GoogleMock's.
// clang-format off
#include <gmock/gmock.h>
// clang-format on
#include "phylogeny/covariance_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

using Rows = std::vector<std::vector<double>>;

PhyloTree tree(const std::string& text) { return parseNewickText(text, "test.tre"); }

Rows rowsOf(const NEWMAT::Matrix& m) {
  Rows rows(m.Nrows(), std::vector<double>(m.Ncols()));
  for (int i = 0; i < m.Nrows(); ++i) {
    for (int j = 0; j < m.Ncols(); ++j) {
      rows[i][j] = m.Store()[i * m.Ncols() + j];
    }
  }
  return rows;
}

void expectNear(const Rows& actual, const Rows& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(actual[i].size(), expected[i].size());
    for (std::size_t j = 0; j < expected[i].size(); ++j) {
      EXPECT_NEAR(actual[i][j], expected[i][j], 1e-12) << "entry (" << i << ", " << j << ")";
    }
  }
}

NEWMAT::Matrix diagonal(const std::vector<double>& values) {
  NEWMAT::Matrix d(static_cast<int>(values.size()), static_cast<int>(values.size()));
  d = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    d(static_cast<int>(i) + 1, static_cast<int>(i) + 1) = values[i];
  }
  return d;
}

TEST(FormatReal, WritesWhatADefaultStreamWrites) {
  struct Case {
    double value;
    const char* text;
  };
  const Case kCases[] = {{2.0, "2"},
                         {0.5, "0.5"},
                         {1.0 / 3.0, "0.333333"},
                         {1234567, "1.23457e+06"},
                         {123456, "123456"},
                         {0.0001, "0.0001"},
                         {0.00001, "1e-05"},
                         {-2.5, "-2.5"},
                         {0.1234567, "0.123457"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatReal(c.value), c.text);
  }
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 12);
  for (int trial = 0; trial < 2000; ++trial) {
    const double x = mantissa(random) * std::pow(10.0, exponent(random));
    std::ostringstream stream;
    stream << x;
    ASSERT_EQ(formatReal(x), stream.str());
    double readBack = 0.0;
    std::istringstream(stream.str()) >> readBack;
    ASSERT_EQ(roundedBranchLength(x), readBack) << stream.str();
  }
}

// M, R and V of small trees, worked by hand.
TEST(SharedBranchMatrix, MatchesHandWorkedTrees) {
  struct Case {
    const char* text;
    Rows m;
  };
  const Case kCases[] = {
      {"((X:1,Y:1):1,Z:2);", {{2, 1, 0}, {1, 2, 0}, {0, 0, 2}}},
      {"((X:1,Y:3):1,Z:2);", {{2, 1, 0}, {1, 4, 0}, {0, 0, 2}}},
      {"(X:2);", {{2}}},
      // The root's own length never counts.
      {"((X:1,Y:1):1,Z:2):5;", {{2, 1, 0}, {1, 2, 0}, {0, 0, 2}}},
      // A single-child node adds its length to every tip below it.
      {"(((X:1,Y:1):1):1,Z:1);", {{3, 2, 0}, {2, 3, 0}, {0, 0, 1}}},
      // Regression: a tip named like a branch length once joined the X–Y clade (M(X, 1) = 1).
      {"((X:1,Y:1):1,1:2);", {{2, 1, 0}, {1, 2, 0}, {0, 0, 2}}},
      {"((X:0.1234567,Y:1):1,Z:2);", {{1.123457, 1, 0}, {1, 2, 0}, {0, 0, 2}}},
      {"((A:1,B:1,C:2):0.5,(D:1,E:1):2);",
       {{1.5, 0.5, 0.5, 0, 0},
        {0.5, 1.5, 0.5, 0, 0},
        {0.5, 0.5, 2.5, 0, 0},
        {0, 0, 0, 3, 2},
        {0, 0, 0, 2, 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    expectNear(rowsOf(sharedBranchMatrix(tree(c.text))), c.m);
  }
}

TEST(SharedBranchMatrix, RoundsEveryLengthToSixDigits) {
  const NEWMAT::Matrix m = sharedBranchMatrix(tree("((X:0.1234567,Y:1):2.0000004,Z:2);"));
  EXPECT_EQ(m(1, 1), 2.0 + 0.123457);
  EXPECT_EQ(m(1, 2), 2.0);
}

TEST(Correlation, ScalesByTheMeanRootDistanceAndTheVariances) {
  const PhyloTree t = tree("((X:1,Y:1):1,Z:2);");
  const NEWMAT::Matrix r = toCorrelation(sharedBranchMatrix(t));
  expectNear(rowsOf(r), {{1, 0.5, 0}, {0.5, 1, 0}, {0, 0, 1}});
  const NEWMAT::Matrix v = scaleByVariances(r, diagonal({0.04, 0.09, 0.01}));
  expectNear(rowsOf(v), {{0.04, 0.03, 0}, {0.03, 0.09, 0}, {0, 0, 0.01}});
  // D may be larger than R: only its leading entries are used.
  expectNear(rowsOf(scaleByVariances(toCorrelation(sharedBranchMatrix(tree("(X:2);"))),
                                     diagonal({4.0, 9.0}))),
             {{4.0}});

  const NEWMAT::Matrix skewed = toCorrelation(sharedBranchMatrix(tree("((X:1,Y:3):1,Z:2);")));
  EXPECT_DOUBLE_EQ(skewed(1, 2), 1.0 / 3.0);
}

TEST(TipVarianceMatrix, HoldsTheTipVariancesInTipOrder) {
  PhyloTree t = tree("((X:1,Y:1):1,Z:2);");
  double variance = 0.1;
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (!it->isInternal) {
      it->variance = variance;
      variance += 0.1;
    }
  }
  expectNear(rowsOf(tipVarianceMatrix(t)), {{0.1, 0, 0}, {0, 0.2, 0}, {0, 0, 0.3}});
}

// A random tree with polytomies, single-child nodes and unrounded lengths, written as text.
std::string randomTree(std::mt19937_64& random, int tips) {
  std::uniform_real_distribution<double> length(0.001, 3.0);
  auto text = [&]() {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, ":%.17g", length(random));
    return std::string(buffer);
  };
  return "(" + pooledRandomTree(random, tips, text) + ");";
}

// M by its definition: the root distance (rounded lengths) of the deepest node that is an
// ancestor of both tips, found by walking up from each tip.
Rows bruteForceM(const PhyloTree& t) {
  std::vector<PhyloTree::const_pre_order_iterator> tips;
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (!it->isInternal) {
      tips.push_back(it);
    }
  }
  auto pathUp = [&](PhyloTree::const_pre_order_iterator node) {
    std::vector<PhyloTree::const_pre_order_iterator> path;
    for (; !node.is_null(); node = t.parent(node)) {
      path.push_back(node);
    }
    return path;
  };
  auto distance = [&](PhyloTree::const_pre_order_iterator node) {
    double d = 0.0;
    for (; !t.parent(node).is_null(); node = t.parent(node)) {
      d += std::strtod(formatReal(node->branchLength).c_str(), nullptr);
    }
    return d;
  };
  Rows m(tips.size(), std::vector<double>(tips.size()));
  for (std::size_t i = 0; i < tips.size(); ++i) {
    const auto up = pathUp(tips[i]);
    for (std::size_t j = 0; j < tips.size(); ++j) {
      for (auto node = tips[j]; !node.is_null(); node = t.parent(node)) {
        if (std::find(up.begin(), up.end(), node) != up.end()) {
          m[i][j] = distance(node);
          break;
        }
      }
    }
  }
  return m;
}

TEST(SharedBranchMatrix, EqualsTheCommonAncestorDefinitionOnRandomTrees) {
  std::mt19937_64 random(11);
  for (int trial = 0; trial < 40; ++trial) {
    const std::string text = randomTree(random, 2 + trial);
    SCOPED_TRACE(text);
    const PhyloTree t = tree(text);
    const NEWMAT::Matrix m = sharedBranchMatrix(t);
    expectNear(rowsOf(m), bruteForceM(t));
    const std::vector<double> distances = tipRootDistances(t);
    ASSERT_EQ(distances.size(), static_cast<std::size_t>(m.Nrows()));
    for (int i = 1; i <= m.Nrows(); ++i) {
      EXPECT_EQ(distances[i - 1], m(i, i));
    }
  }
}

// The in-place builder is the three-step construction, to the last bit, on its lower triangle.
TEST(WriteCovarianceLower, EqualsScaleByVariancesOfTheCorrelation) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> variance(0.01, 2.0);
  for (int trial = 0; trial < 20; ++trial) {
    const PhyloTree t = tree(randomTree(random, 3 + 3 * trial));
    const NEWMAT::Matrix m = sharedBranchMatrix(t);
    const std::size_t n = static_cast<std::size_t>(m.Nrows());
    std::vector<double> v(n);
    for (double& x : v) {
      x = variance(random);
    }
    const NEWMAT::Matrix expected = scaleByVariances(toCorrelation(m), diagonal(v));
    const std::size_t lda = n + 3;  // a leading dimension wider than the matrix
    std::vector<double> buffer(n * lda, -7.0);
    EXPECT_TRUE(writeCovarianceLower(t, v.data(), buffer.data(), lda).empty());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < lda; ++j) {
        if (j <= i) {
          ASSERT_EQ(buffer[i * lda + j], expected.Store()[i * n + j]) << i << ", " << j;
        } else {
          ASSERT_EQ(buffer[i * lda + j], -7.0) << "upper triangle touched at " << i << ", " << j;
        }
      }
    }
    // (√vᵢ·R(i, j))·√vⱼ rounds differently from its transpose, so the lower triangle is the
    // one the factorisation reads, and the mirror makes the buffer exactly symmetric.
    mirrorLowerTriangle(buffer.data(), n, lda);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(buffer[i * lda + j], expected.Store()[std::max(i, j) * n + std::min(i, j)]);
        EXPECT_NEAR(buffer[i * lda + j], expected.Store()[i * n + j],
                    1e-15 * std::fabs(expected.Store()[i * n + j]));
      }
    }
  }
}

TEST(WriteCovarianceLower, ReportsEveryTipAtTheRoot) {
  const PhyloTree t = tree("((A:0,B:1):0,C:2,D:0);");
  const std::vector<double> v(4, 1.0);
  std::vector<double> buffer(16);
  EXPECT_THAT(writeCovarianceLower(t, v.data(), buffer.data(), 4), ::testing::ElementsAre(0, 3));
  EXPECT_TRUE(std::isnan(toCorrelation(sharedBranchMatrix(t))(1, 1)));
}

// A caterpillar's M in closed form: tips t0..t(n−1) hang one per level, each at length 1 from
// a spine of unit internal branches, so tips i < j share i units of path (the last tip sits
// beside t(n−2)). Built without recursion however deep the tree.
TEST(SharedBranchMatrix, HandlesADeepCaterpillar) {
  const int n = 3000;
  const NEWMAT::Matrix m = sharedBranchMatrix(tree(caterpillarNewick(n)));
  ASSERT_EQ(m.Nrows(), n);
  for (int i = 0; i < n; i += 97) {
    for (int j = 0; j < n; j += 89) {
      const int lo = std::min(std::min(i, j), n - 2);
      const double expected = i == j ? std::min(i, n - 2) + 1.0 : lo;
      ASSERT_EQ(m(i + 1, j + 1), expected) << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace sylvara
