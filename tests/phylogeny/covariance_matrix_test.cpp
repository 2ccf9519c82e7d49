#include "phylogeny/covariance_matrix.h"

#include <gmock/gmock.h>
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
#include "phylogeny/tree_queries.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

using Rows = std::vector<std::vector<double>>;

PhyloTree tree(const std::string& text) { return parseNewickText(text, "test.tre"); }

// V = S·R·S of the tree with the given variances (all 1: V = R), its lower triangle mirrored.
Rows covarianceOf(const PhyloTree& t, std::vector<double> v = {}) {
  const std::vector<double> s = rootDistances(t);
  const std::size_t n = s.size();
  if (v.empty()) {
    v.assign(n, 1.0);
  }
  std::vector<double> a(n * n);
  EXPECT_TRUE(writeCovarianceLower(t, v.data(), a.data(), n).empty());
  Rows rows(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      rows[i][j] = rows[j][i] = a[i * n + j];
    }
  }
  return rows;
}

// R(i, j) = M(i, j) / ((M(i, i) + M(j, j)) / 2) from M.
Rows correlationOf(const Rows& m) {
  Rows r = m;
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (std::size_t j = 0; j < m.size(); ++j) {
      r[i][j] = m[i][j] / ((m[i][i] + m[j][j]) / 2.0);
    }
  }
  return r;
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

// M of small trees, worked by hand, through R = M / mean of the root distances (V with unit
// variances) and the root distances on M's diagonal.
TEST(WriteCovarianceLower, MatchesHandWorkedTrees) {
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
      // Lengths as stored: the caller rounds them (roundBranchLengths).
      {"((X:0.1234567,Y:1):1,Z:2);", {{1.1234567, 1, 0}, {1, 2, 0}, {0, 0, 2}}},
      {"((A:1,B:1,C:2):0.5,(D:1,E:1):2);",
       {{1.5, 0.5, 0.5, 0, 0},
        {0.5, 1.5, 0.5, 0, 0},
        {0.5, 0.5, 2.5, 0, 0},
        {0, 0, 0, 3, 2},
        {0, 0, 0, 2, 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const PhyloTree t = tree(c.text);
    expectNear(covarianceOf(t), correlationOf(c.m));
    const std::vector<double> s = rootDistances(t);
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_NEAR(s[i], c.m[i][i], 1e-15);
    }
  }
}

TEST(RoundBranchLengths, RoundsEveryLengthToSixDigitsOnce) {
  PhyloTree t = tree("((X:0.1234567,Y:1):2.0000004,Z:2);");
  roundBranchLengths(t);
  EXPECT_EQ(rootDistances(t), (std::vector<double>{2.0 + 0.123457, 3.0, 2.0}));
  const PhyloTree once = t;
  roundBranchLengths(t);
  EXPECT_EQ(rootDistances(t), rootDistances(once));
}

TEST(WriteCovarianceLower, ScalesTheCorrelationByTheVariances) {
  expectNear(covarianceOf(tree("((X:1,Y:1):1,Z:2);")), {{1, 0.5, 0}, {0.5, 1, 0}, {0, 0, 1}});
  expectNear(covarianceOf(tree("((X:1,Y:1):1,Z:2);"), {0.04, 0.09, 0.01}),
             {{0.04, 0.03, 0}, {0.03, 0.09, 0}, {0, 0, 0.01}});
  EXPECT_DOUBLE_EQ(covarianceOf(tree("((X:1,Y:3):1,Z:2);"))[0][1], 1.0 / 3.0);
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

// M by its definition: the root distance of the deepest node that is an ancestor of both tips,
// found by walking up from each tip.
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
      d += node->branchLength;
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

// V = S·R·S with R from M by its definition, and the root distances on M's diagonal; the
// in-place builder writes the lower triangle only.
TEST(WriteCovarianceLower, EqualsTheCommonAncestorDefinitionOnRandomTrees) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> variance(0.01, 2.0);
  for (int trial = 0; trial < 40; ++trial) {
    const std::string text = randomTree(random, 2 + trial);
    SCOPED_TRACE(text);
    const PhyloTree t = tree(text);
    const Rows m = bruteForceM(t);
    const std::size_t n = m.size();
    const std::vector<double> distances = rootDistances(t);
    ASSERT_EQ(distances.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(distances[i], m[i][i], 1e-13 * m[i][i]);
    }
    std::vector<double> v(n);
    for (double& x : v) {
      x = variance(random);
    }
    const std::size_t lda = n + 3;  // a leading dimension wider than the matrix
    std::vector<double> buffer(n * lda, -7.0);
    EXPECT_TRUE(writeCovarianceLower(t, v.data(), buffer.data(), lda).empty());
    const Rows r = correlationOf(m);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < lda; ++j) {
        if (j <= i) {
          EXPECT_NEAR(buffer[i * lda + j], std::sqrt(v[i]) * r[i][j] * std::sqrt(v[j]),
                      1e-13 * std::sqrt(v[i] * v[j]))
              << i << ", " << j;
        } else {
          ASSERT_EQ(buffer[i * lda + j], -7.0) << "upper triangle touched at " << i << ", " << j;
        }
      }
    }
  }
}

TEST(WriteCovarianceLower, ReportsEveryTipAtTheRoot) {
  const PhyloTree t = tree("((A:0,B:1):0,C:2,D:0);");
  const std::vector<double> v(4, 1.0);
  std::vector<double> buffer(16);
  EXPECT_THAT(writeCovarianceLower(t, v.data(), buffer.data(), 4), ::testing::ElementsAre(0, 3));
}

// A caterpillar's M in closed form: tips t0..t(n−1) hang one per level, each at length 1 from
// a spine of unit internal branches, so tips i < j share i units of path (the last tip sits
// beside t(n−2)). Built without recursion however deep the tree.
TEST(WriteCovarianceLower, HandlesADeepCaterpillar) {
  const int n = 3000;
  const PhyloTree t = tree(caterpillarNewick(n));
  const std::vector<double> s = rootDistances(t);
  ASSERT_EQ(s.size(), static_cast<std::size_t>(n));
  const std::size_t k = s.size();
  std::vector<double> a(k * k);
  const std::vector<double> v(k, 1.0);
  ASSERT_TRUE(writeCovarianceLower(t, v.data(), a.data(), k).empty());
  const auto m = [&](int i, int j) {
    return i == j ? std::min(i, n - 2) + 1.0 : static_cast<double>(std::min(std::min(i, j), n - 2));
  };
  for (int i = 0; i < n; i += 97) {
    ASSERT_EQ(s[static_cast<std::size_t>(i)], m(i, i)) << i;
    for (int j = 0; j <= i; j += 89) {
      const double expected = m(i, j) / ((m(i, i) + m(j, j)) / 2.0);
      ASSERT_EQ(a[static_cast<std::size_t>(i) * k + static_cast<std::size_t>(j)], expected)
          << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace sylvara
